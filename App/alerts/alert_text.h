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

// How far back from the limit a cut looks for the end of a word, in
// characters: longer than almost any word, short enough that a text whose
// last stretch is one long run of letters (a link, a code, a 900 KB word)
// keeps nearly all it may.
inline constexpr size_t kWordCutLookback = 40;

// `text` (valid UTF-8) when it has at most `maxCharacters` characters;
// otherwise its first `maxCharacters` characters, cut back to white space
// within the last kWordCutLookback characters so that no word is cut in
// two, or cut at the limit when there is none there; without white space
// at the end.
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
