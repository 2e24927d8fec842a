// Text helpers of the alerts monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorrel::alert_text {

// The longest announcement, in characters (Unicode code points): about half
// a minute of speech.
inline constexpr size_t kMaxAnnouncementCharacters = 500;
// The longest text part an alert keeps: more than an announcement speaks,
// so that cutting a part never changes what is spoken.
inline constexpr size_t kMaxPartCharacters = 1000;

// `text` (valid UTF-8) when it has at most `maxCharacters` characters;
// otherwise its first `maxCharacters` characters cut back to the last white
// space, so that no word is cut in two (a single word longer than that is
// cut at the limit), without white space at the end.
std::string bounded(std::string_view text, size_t maxCharacters);
// The first `maxCharacters` characters of `text` (valid UTF-8).
std::string_view leading(std::string_view text, size_t maxCharacters);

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
