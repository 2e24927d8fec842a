/*
 * Builds a text character by character while keeping its spacing and punctuation tidy. Strings and
 * spoken names go through the same push, so a comma or full stop can remove what was written
 * before it, even the space left by a spoken name. The remaining methods look back from the end of
 * the text to tell how a digit there stands.
 */
#include "vask/src/preprocess/string_appender.h"

#include "base/white_space.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess {

namespace {

// Survives a comma or full stop written after it.
bool is_kept_mark(char32_t c) {
  return c == '"' || c == '#' || c == '%' || c == '&' || c == '\'' || c == '+' || c == '@';
}

}  // namespace

void StringAppender::push(char32_t c) {
  if (c == ',' || c == '.') {
    // Trailing spaces and loose punctuation give way to the new mark: pushing ',' after "hey !"
    // leaves "hey,".
    while (!chars_.empty()) {
      const char32_t x = chars_.back();
      bool loose;
      if (base::unicode::is_white_space(x)) {
        loose = true;
      } else if (x == '$') {
        // A dollar sign stays only after a digit, as in "5$"; the size test keeps the index in
        // range.
        loose = chars_.size() == 1 || !is_ascii_digit(chars_[chars_.size() - 2]);
      } else {
        loose = is_ascii_punct(x) && !is_kept_mark(x);
      }
      if (!loose) break;
      chars_.pop_back();
    }
  }
  chars_.push_back(c);
}

void StringAppender::push(char32_t c, std::optional<char32_t> next) {
  // In "-.5" the plain push would drop the '-' as loose punctuation and change the number.
  if ((c == ',' || c == '.') && next && is_ascii_digit(*next) && !chars_.empty() &&
      chars_.back() == '-') {
    chars_.push_back(c);
    return;
  }
  push(c);
}

void StringAppender::push_str(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) push(next_char(s, pos));
}

void StringAppender::push_str(std::u32string_view s) {
  for (char32_t c : s) push(c);
}

void StringAppender::push_spoken(std::string_view s) {
  push_whitespace();
  push_str(s);
  push_whitespace();
}

void StringAppender::push_whitespace() {
  if (!chars_.empty() && !base::unicode::is_white_space(chars_.back())) chars_.push_back(' ');
}

void StringAppender::pop_whitespace() {
  while (!chars_.empty() && base::unicode::is_white_space(chars_.back())) chars_.pop_back();
}

// Tells whether the text ends in one to three digits that stand on their own without a leading
// zero, and how many digits end it. "costs 12" gives true and 2; "1 234" gives false and 3, as
// another digit stands before the space.
std::pair<bool, size_t> StringAppender::thousands_lead() const {
  size_t n = 0;
  while (n < chars_.size() && is_ascii_digit(chars_[chars_.size() - 1 - n])) ++n;
  // The test for n == 0 must come first, as the index in the last test would then lie past the
  // end.
  if (n == 0 || n > 3 || chars_[chars_.size() - n] == '0') return {false, n};
  if (n == chars_.size()) return {true, n};
  size_t i = chars_.size() - n - 1;  // the character right before the digits
  const char32_t p = chars_[i];
  if (is_alphanumeric(p) || p == ',' || p == '.') return {false, n};
  while (base::unicode::is_white_space(chars_[i])) {
    if (i == 0) return {true, n};  // only whitespace before the digits
    --i;
  }
  return {!is_ascii_digit(chars_[i]), n};
}

// "12 " gives true; "12" and a text of spaces alone give false.
bool StringAppender::ends_with_spaced_digit() const {
  size_t i = chars_.size();
  if (i == 0 || !base::unicode::is_white_space(chars_[i - 1])) return false;
  while (i > 0 && base::unicode::is_white_space(chars_[i - 1])) --i;
  return i > 0 && is_ascii_digit(chars_[i - 1]);
}

std::string StringAppender::to_string() const { return encode_utf8(chars_); }

}  // namespace vask::preprocess
