// The Unicode White_Space characters (the space characters and the line
// breaks), and trimming them from both ends of UTF-8 text.
#pragma once

#include <string_view>

#include "base/utf8.h"

namespace base::unicode {

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `text` without White_Space characters at either end; ill-formed UTF-8 is
// never white space.
inline std::string_view trim(std::string_view text) {
  const auto is_continuation = [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
  };
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const size_t n = utf8::decode(text, begin, &c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    char32_t c;
    if (utf8::decode(text, start, &c) == 0 || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base::unicode
