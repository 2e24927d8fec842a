// UTF-8 helpers and the Unicode services the tokenizer needs (character
// properties, normalisation forms, lower-casing, grapheme clusters), backed
// by ICU. Every function taking a std::string_view of text expects valid
// UTF-8 unless it says otherwise; the tokenizer validates its input once at
// the boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/error.h"

namespace tokenizer::unicode {

// Byte length of the UTF-8 sequence that starts with `lead` (1 for bytes that
// cannot start a sequence).
inline size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Decodes the code point at byte `i` of valid UTF-8 `s` and moves `i` past it.
char32_t next(std::string_view s, size_t& i);
// The code point that ends at byte `end` of valid UTF-8 `s` (end > 0).
char32_t prev(std::string_view s, size_t end, size_t* start = nullptr);

void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);
size_t char_count(std::string_view s);

// Decodes arbitrary bytes, replacing each maximal ill-formed subsequence by
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Character classes.
bool is_word(char32_t c);          // regex \w: alphabetic, marks, decimal digits, connectors
bool is_alphabetic(char32_t c);
bool is_punctuation(char32_t c);   // general category P*
bool is_numeric(char32_t c);       // general category N*
bool is_other(char32_t c);         // general category C* (controls, format, unassigned...)
bool is_mark(char32_t c);          // general category M*
bool is_nonspacing_mark(char32_t c);  // general category Mn

// Appends the full (not context-sensitive) lower-case mapping of `c`.
void append_lowercase(std::string& out, char32_t c);

enum class Form { kNFC, kNFD, kNFKC, kNFKD };

// One span of a normalisation result: `old_len` input bytes at `old_begin`
// became `new_len` output bytes at `new_begin`; `changed` is false where the
// text was copied unchanged.
struct EditSpan {
  size_t old_begin, old_len, new_begin, new_len;
  bool changed;
};

// Normalises `text` to `form`. On success `out` holds the result and `spans`
// covers input and output without gaps. `changed` is false (and `out`,
// `spans` untouched) when the text already is in that form.
Status normalize(Form form, std::string_view text, std::string& out,
                 std::vector<EditSpan>& spans, bool& changed);

// Byte offsets of the extended grapheme cluster boundaries of `text`,
// starting with 0 and ending with text.size().
Result<std::vector<size_t>> grapheme_boundaries(std::string_view text);

}  // namespace tokenizer::unicode
