/*
 * Converts between UTF-8 and code points, classifies characters and changes case with ICU.
 * Decoding goes through next_char() everywhere, so ill-formed input is treated alike by
 * decode_utf8() and the case mappings, and encoding goes through append_utf8(). map_case() is the
 * shared route for case changes: UTF-8 to UTF-16, through the given ICU function, and back.
 */
#include "vask/src/preprocess/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "base/utf8.h"

namespace vask::preprocess {

char32_t next_char(std::string_view s, size_t& pos) { return base::utf8::next_lossy(s, pos); }

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) out.push_back(next_char(s, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; 0xD800, for example, is written as
  // U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  base::utf8::append(out, c);
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_alphabetic(char32_t c) {
  // The range test comes first because a large char32_t could turn negative in the cast to the
  // signed UChar32.
  return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  if (is_ascii_alnum(c)) return true;
  if (c > 0x10FFFF) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  // Digits and other numbers such as U+00B2 are not Alphabetic, so the general category has to
  // admit them.
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

namespace {

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view s, CaseFn fn) {
  std::vector<UChar> src;
  src.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const UChar32 c = static_cast<UChar32>(next_char(s, pos));
    if (U_IS_BMP(c)) {
      src.push_back(static_cast<UChar>(c));
    } else {
      // Above U+FFFF a character takes two UTF-16 units: U+10400 becomes D801 DC00.
      src.push_back(U16_LEAD(c));
      src.push_back(U16_TRAIL(c));
    }
  }
  // Case mapping grows a string at most threefold.
  std::vector<UChar> dst(src.size() * 3 + 4);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                 static_cast<int32_t>(src.size()), "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<size_t>(n));
    // ICU returns at once when handed a failure code, so it must be cleared before the retry. The
    // first call reported the needed length in n.
    err = U_ZERO_ERROR;
    n = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
           static_cast<int32_t>(src.size()), "", &err);
  }
  // A result that exactly fills dst gives only a warning, which U_FAILURE does not count. On a
  // real failure the input comes back unchanged.
  if (U_FAILURE(err)) return std::string(s);
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dst.data(), i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, u_strToLower); }

// Only the bytes of the first character are mapped; the rest is copied byte for byte. The result
// may be longer than the input: "ßa" becomes "SSa".
std::string upper_first(std::string_view s) {
  if (s.empty()) return std::string();
  size_t pos = 0;
  next_char(s, pos);
  return map_case(s.substr(0, pos), u_strToUpper) + std::string(s.substr(pos));
}

}  // namespace vask::preprocess
