// Text helpers of the alerts monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrel::alert_text {

// `text` with invalid UTF-8 repaired and white space and line breaks removed
// at both ends (text::valid_trimmed), or nothing when that is empty.
std::optional<std::string> nonBlank(std::string_view text);
// `text` in lower case with every run of white space made one space: two
// bodies with the same key count as one announcement.
std::string repeatKey(std::string_view text);
// `text` with the five XML special characters escaped, so that a speech
// request carrying it can never be read as markup.
std::string xmlEscaped(std::string_view text);

}  // namespace quorrel::alert_text
