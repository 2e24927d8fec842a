// Text helpers of the alerts monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel::alert_text {

// `text` with invalid UTF-8 repaired and white space and line breaks removed
// at both ends.
std::string trimmed(std::string_view text);
// The trimmed text, or nothing when that is empty.
std::optional<std::string> nonBlank(std::string_view text);
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
// `text` in lower case with every run of white space made one space: two
// bodies with the same key count as one announcement.
std::string repeatKey(std::string_view text);
// `text` with the five XML special characters escaped, so that a speech
// request carrying it can never be read as markup.
std::string xmlEscaped(std::string_view text);

}  // namespace quorrel::alert_text
