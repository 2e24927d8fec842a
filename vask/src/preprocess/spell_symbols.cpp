/*
 * Breaks up a word at slashes or speaks its '+' and '@', then hands the resulting pieces to the
 * word passes. The slash split is tried first and returns at once when it applies, so symbols are
 * looked at only in words that were not split. Both routes build a text with spaces and end in the
 * same helper, which cuts it at those spaces; a word that fits neither route is returned as a
 * copy.
 */
#include "vask/src/preprocess/spell_symbols.h"

#include <vector>

#include "vask/src/preprocess/lang_tables.h"
#include "vask/src/preprocess/string_appender.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess {

namespace {

// Cuts at every space, offers each piece to the word passes and joins the
// pieces again.
std::string rewrite_pieces(std::string_view text, Lang lang, uint32_t flags,
                           const rewrite::PassTable& passes) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t space = text.find(' ', start);
    // With no space left, space - start is still a huge count, which substr cuts to the end of the
    // text.
    const std::string_view piece = text.substr(start, space - start);
    if (auto answer = rewrite::rewrite_word(piece, lang, flags, passes)) {
      out += *answer;
    } else {
      out += piece;
    }
    if (space == std::string_view::npos) return out;
    out.push_back(' ');
    start = space + 1;
  }
}

bool is_unit(std::string_view part) {
  for (std::string_view u : tables::kUnits)
    if (u == part) return true;
  return false;
}

// At least two characters, all letters, and not a unit.
bool is_word_part(std::string_view part) {
  size_t count = 0;
  for (size_t pos = 0; pos < part.size(); ++count) {
    const char32_t c = next_char(part, pos);
    // U+00AA is the first letter above ASCII, so the Unicode lookup is skipped for what lies below
    // it.
    if (!is_ascii_alpha(c) && !(c >= 0xAA && is_alphabetic(c))) return false;
  }
  return count >= 2 && !is_unit(part);
}

}  // namespace

std::string spell_symbols(std::string_view word, Lang lang, uint32_t flags,
                          const rewrite::PassTable& passes) {
  // The tail: trailing ASCII punctuation other than '/'.
  size_t end = word.size();
  while (end > 0) {
    const char c = word[end - 1];
    // Stopping at '/' keeps an outer slash in the body: "and/or/" then has an empty last part and
    // is not split.
    if (c == '/' || !is_ascii_punct(static_cast<unsigned char>(c))) break;
    --end;
  }
  const std::string_view body = word.substr(0, end), tail = word.substr(end);

  // Words written with slashes between them.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = body.find('/', start);
    parts.push_back(body.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool split = parts.size() >= 2;
  // One part that fails stops the split of the whole word: "km/h" stays, since "h" is too short.
  for (size_t i = 0; split && i < parts.size(); ++i) split = is_word_part(parts[i]);
  if (split) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) text.push_back(' ');
      text += parts[i];
    }
    text += tail;
    return rewrite_pieces(text, lang, flags, passes);
  }

  // '+' and '@' spoken.
  if (word.find_first_of("+@") != std::string_view::npos) {
    const SpecialChars& names = lang.special_chars();
    const std::u32string chars = decode_utf8(word);
    StringAppender out;
    for (size_t i = 0; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      if (c == '+') {
        out.push_spoken(names.plus);
      } else if (c == '@') {
        out.push_spoken(names.at);
      } else {
        // The next character lets the appender keep a minus before a decimal: "x+-.5" gives "x
        // plus -.5".
        out.push(c, i + 1 < chars.size() ? std::optional<char32_t>(chars[i + 1]) : std::nullopt);
      }
    }
    // A spoken name leaves a space behind it, which would otherwise end the result for "+".
    out.pop_whitespace();
    return rewrite_pieces(out.to_string(), lang, flags, passes);
  }
  return std::string(word);
}

}  // namespace vask::preprocess
