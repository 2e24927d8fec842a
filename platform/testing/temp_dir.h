// A new folder under the system's temporary folder, removed with everything
// in it when the object goes. For tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/file.h"

namespace platform::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path` (at most 1 GiB); empty when it cannot be
// read.
inline std::string fileContents(const std::filesystem::path& path) {
  auto bytes = base::read_file(path.string(), size_t{1} << 30);
  return bytes.ok() ? std::move(*bytes) : std::string();
}

}  // namespace platform::testing
