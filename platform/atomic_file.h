// Writing a whole file so that readers see either the old or the new
// content, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes `bytes` to a new file beside `path`, flushes it to disk and renames
// it over `path`. Returns false (leaving `path` as it was) on any failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
