/*
 * Turns a web address into words to be read aloud, or gives none when the word is not one. The
 * word is consumed from the left as scheme, host labels, path and tail, and the checks on the tail
 * and the last label come before the host and path are spoken. The spoken parts gather in one
 * list, which is joined with spaces at the end.
 */
#include "vask/src/preprocess/rewrite/urls.h"

#include <unicode/uchar.h>

#include "vask/src/preprocess/rewrite/tlds.h"
#include "vask/src/preprocess/rewrite/word_parts.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess::rewrite::urls {

namespace {

bool is_label_char(char32_t c) { return c == '-' || is_alphanumeric(c); }
bool is_path_char(char32_t c) { return c == '/' || is_label_char(c); }

// The byte length of the run at the start of `s` whose characters all pass
// `keep`.
template <typename Keep>
size_t run_length(std::string_view s, Keep keep) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    if (!keep(next_char(s, next))) break;
    pos = next;
  }
  return pos;
}

// Characters without case, such as digits and "-", set neither flag, so "com" and "COM" give false
// and "Com" gives true.
bool mixed_case(std::string_view s) {
  bool upper = false, lower = false;
  for (size_t pos = 0; pos < s.size();) {
    const auto c = static_cast<UChar32>(next_char(s, pos));
    upper = upper || u_isUUppercase(c);
    lower = lower || u_isULowercase(c);
  }
  return upper && lower;
}

bool is_www(std::string_view s) {
  if (s.size() != 3) return false;
  for (char c : s)
    if (c != 'w' && c != 'W') return false;
  return true;
}

}  // namespace

void speak(std::string_view piece, const SpecialChars& words, std::vector<std::string>& parts) {
  size_t start = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    // Going byte by byte works in UTF-8: the bytes of a non-ASCII character are all 0x80 or above
    // and match none of these.
    if (c != '-' && c != '/' && !is_ascii_digit(static_cast<unsigned char>(c))) continue;
    // Only the last stretch of a piece is spelled: "My-Site" is read "My
    // dash Site", while a two-letter label on its own ("co") is spelled.
    if (i > start) parts.emplace_back(piece.substr(start, i - start));
    if (c == '-') {
      parts.emplace_back(words.dash);
    } else if (c == '/') {
      parts.emplace_back(words.slash);
    } else {
      parts.emplace_back(1, c);
    }
    start = i + 1;
  }
  // A piece that ends in a separator or a digit has no stretch left to spell: "b-" gives b, dash.
  if (start < piece.size()) parts.push_back(spell_short(piece.substr(start)));
}

std::optional<std::string> urls(std::string_view word, Lang lang) {
  if (word.empty()) return std::nullopt;
  const SpecialChars& words = lang.special_chars();
  std::vector<std::string> parts;
  std::string_view rest = word;
  bool scheme = false;
  for (std::string_view name : {"https", "http"}) {
    if (!rest.starts_with(name) || !rest.substr(name.size()).starts_with("://")) continue;
    parts.emplace_back(name == "https" ? "H-T-T-P-S" : "H-T-T-P");
    parts.emplace_back(words.colon);
    parts.emplace_back(words.slash);
    parts.emplace_back(words.slash);
    rest.remove_prefix(name.size() + 3);
    scheme = true;
    if (rest.empty()) return std::nullopt;
    break;
  }

  std::vector<std::string_view> labels;
  size_t n = run_length(rest, is_label_char);
  if (n == 0) return std::nullopt;
  labels.push_back(rest.substr(0, n));
  rest.remove_prefix(n);
  // A dot joins only when a label follows, so the last dot of "shop.co.uk." stays in the rest and
  // becomes the tail, while "example..com" leaves "..com", which the suffix test refuses.
  while (rest.size() >= 2 && rest[0] == '.' && (n = run_length(rest.substr(1), is_label_char)) > 0) {
    labels.push_back(rest.substr(1, n));
    rest.remove_prefix(1 + n);
  }
  // The labels took every label character, so a path that is not empty starts with '/'.
  const std::string_view path = rest.substr(0, run_length(rest, is_path_char));
  const auto tail = suffix(rest.substr(path.size()));
  if (!tail || labels.size() < 2 || !tlds::is_tld(labels.back())) return std::nullopt;
  // Without this, two sentences glued by a full stop, as in "end.It", would be read as an address.
  if (mixed_case(labels.back()) && !scheme && !is_www(labels.front())) return std::nullopt;

  speak(labels.front(), words, parts);
  for (size_t k = 1; k < labels.size(); ++k) {
    parts.emplace_back(words.dot);
    speak(labels[k], words, parts);
  }
  if (!path.empty()) speak(path, words, parts);

  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  // The tail follows without a space, so "U-K" and "." give "U-K.".
  out += *tail;
  return out;
}

}  // namespace vask::preprocess::rewrite::urls
