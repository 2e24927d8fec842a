// The Unicode White_Space characters, and trimming them.
//
//   base::is_white_space(U'\u00A0');              // true
//   base::trim_white_space("\u3000 hello\t");     // "hello"
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace base {

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `s` without White_Space characters at either end. Ill-formed UTF-8 is
// never white space.
inline std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(utf8::next_lossy(s, next))) break;
    begin = next;
  }
  size_t end = begin;  // past the last character that is not white space
  for (size_t pos = begin; pos < s.size();) {
    if (!is_white_space(utf8::next_lossy(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace base
