// StringAppender: the text normaliser's output builder. It keeps written
// words and spoken insertions apart by exactly one space, never starts the
// text with a space, and tidies loose punctuation in front of every comma and
// full stop written through it.
//
//   StringAppender out;
//   out.push_str(U"Wait !");
//   out.push('.');              // "Wait."
//   out.push_spoken("about");   // "Wait. about "
//
// A plain value owned by one caller; no operation fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vask::preprocess {

class StringAppender {
 public:
  // Appends c. A ',' or '.' first removes trailing whitespace and loose
  // punctuation: every ASCII punctuation character except " # % & ' + @, and
  // a '$' unless it follows an ASCII digit.
  void push(char32_t c);
  // push() of a character that the text goes on with `next`: a ',' or '.'
  // followed by an ASCII digit is a decimal separator, and a minus sign right
  // before it starts the number (-.5) and is kept.
  void push(char32_t c, std::optional<char32_t> next);
  // push() of each character (UTF-8 input), with no separators.
  void push_str(std::string_view s);
  void push_str(std::u32string_view s);
  // Writes s as a separate word: a space before it and after it as needed.
  // An empty s only makes a non-empty text end with whitespace.
  void push_spoken(std::string_view s);
  // One space, unless the text is empty or already ends with whitespace.
  void push_whitespace();
  // Removes every whitespace character at the end.
  void pop_whitespace();

  // Whether the ASCII digits at the end (their count is returned in every
  // case) can open a number written with space-separated thousands groups:
  // 1 to 3 digits, not starting with '0', that are the whole text or follow
  // something other than a letter, digit, ',' or '.', and are not the second
  // of two space-separated digit groups.
  std::pair<bool, size_t> thousands_lead() const;
  // Whether the text ends with whitespace that follows an ASCII digit.
  bool ends_with_spaced_digit() const;

  const std::u32string& chars() const { return chars_; }
  bool empty() const { return chars_.empty(); }
  size_t size() const { return chars_.size(); }
  char32_t back() const { return chars_.back(); }  // REQUIRES: !empty()
  void pop_back() { chars_.pop_back(); }           // REQUIRES: !empty()
  void truncate(size_t n) {
    if (n < chars_.size()) chars_.resize(n);
  }
  // The text as UTF-8.
  std::string to_string() const;

 private:
  std::u32string chars_;
};

}  // namespace vask::preprocess
