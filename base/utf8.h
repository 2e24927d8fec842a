// UTF-8 as every library here reads and writes it: strict decoding (no
// overlong forms, no surrogates, nothing beyond U+10FFFF), the lossy reading
// that puts U+FFFD for each maximal ill-formed part, and encoding.
//
//   char32_t c;
//   if (size_t n = base::utf8::decode(s, i, &c)) i += n;       // well-formed
//   char32_t d = base::utf8::next_lossy(s, pos);              // never fails
//   base::utf8::append(out, U'é');
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the well-formed sequence at s[i] (i < s.size()) into *cp and
// returns its length, 1 to 4. Returns 0 when the bytes there are not one (a
// bad lead byte, a bad or missing continuation, an overlong form, a
// surrogate, or beyond U+10FFFF); *bad, when given, then holds the length of
// the maximal ill-formed part there, at least 1.
inline size_t decode(std::string_view s, size_t i, char32_t* cp, size_t* bad = nullptr) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (bad) *bad = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      if (bad) *bad = k;
      return 0;
    }
    const unsigned char d = byte(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) {
      if (bad) *bad = k;
      return 0;
    }
    v = (v << 6) | (d & 0x3F);
  }
  *cp = v;
  return n;
}

// The code point at s[pos] (pos < s.size()), moving pos past it; an
// ill-formed part gives U+FFFD and pos moves past that part.
inline char32_t next_lossy(std::string_view s, size_t& pos) {
  char32_t c;
  size_t bad;
  if (const size_t n = decode(s, pos, &c, &bad)) {
    pos += n;
    return c;
  }
  pos += bad;
  return kReplacement;
}

inline bool is_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = decode(s, i, &c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends c, a Unicode scalar value, as UTF-8.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace base::utf8
