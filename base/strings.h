// Joining strings, letter case in ASCII, ASCII white space and hex digits.
//
//   base::equals_ignoring_ascii_case("AddModule", "ADDMODULE")  // true
//   base::trim_ascii_space(" \tName\r\n")                        // "Name"
//   base::hex_string(digest)                                   // "9f86d0..."
//
// The case helpers change only the letters A-Z and a-z, whatever the
// process's locale; every other byte, UTF-8 included, stays as it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// `parts` one after another with `separator` between each two.
inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// `c` in lower case when it is one of A-Z; else `c`.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `c` in upper case when it is one of a-z; else `c`.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with A-Z in lower case.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `s` with a-z in upper case.
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Whether `a` and `b` are the same but for the case of A-Z.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether `c` is a space, tab, line feed or carriage return: white space as
// XML and line-based configuration files have it. Form feed, vertical tab and
// every non-ASCII byte are not. (Unicode white space: base/white_space.h.)
constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `s` without is_ascii_space characters at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Appends the two lower-case hex digits of `byte` to `out`.
inline void append_hex(std::string& out, uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// `bytes` as lower-case hex digits, two a byte ("000fa0ff").
inline std::string hex_string(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) append_hex(out, b);
  return out;
}

}  // namespace base
