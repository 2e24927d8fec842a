// Unicode helpers of the text normaliser: UTF-8 decoding and encoding,
// character classes and case mapping. Character properties come from the
// system's Unicode database; all functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vask::preprocess {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point starting at byte `pos` of `s`; advances `pos` past it.
// An ill-formed sequence (stray continuation byte, overlong form, surrogate,
// value above U+10FFFF, truncated sequence) gives U+FFFD and advances past
// the bytes that could have begun a well-formed sequence (at least one).
// REQUIRES: pos < s.size().
char32_t next_char(std::string_view s, size_t& pos);
// Every code point of `s`, ill-formed sequences as U+FFFD.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_alpha(char32_t c) { return is_ascii_upper(c) || is_ascii_lower(c); }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// The 32 characters U+0021 to U+002F, U+003A to U+0040, U+005B to U+0060 and
// U+007B to U+007E.
bool is_ascii_punct(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// An ASCII letter or digit, an Alphabetic character, or one of the general
// categories Nd, Nl, No.
bool is_alphanumeric(char32_t c);

// Full (context-free) case mappings over all of Unicode.
std::string to_lower(std::string_view s);
// The string with its first character upper-cased.
std::string upper_first(std::string_view s);

}  // namespace vask::preprocess
