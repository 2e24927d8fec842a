// Character-level helpers of the hosts: UTF-8 repair, Unicode white space,
// lower case, and walking extended grapheme clusters (user-perceived
// characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/white_space.h"

namespace quorrel::text {

// A copy of `text` in which every invalid UTF-8 sequence (each maximal
// ill-formed subpart) is replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The Unicode White_Space characters, and `text` without them at either end
// (valid UTF-8 only).
using base::unicode::is_white_space;
using base::unicode::trim;

// `text` with invalid UTF-8 repaired (valid_utf8) and white space removed at
// both ends.
std::string valid_trimmed(std::string_view text);

// The window, in bytes, in which grapheme clusters are searched at a time.
inline constexpr size_t kGraphemeWindow = size_t{1} << 28;

// Calls fn(begin, end) with the byte range of each extended grapheme cluster of
// `text`, in order. `text` must be valid UTF-8. The text is examined `window`
// bytes at a time (the character-break service counts in 32-bit offsets); a
// single cluster longer than a window is reported in window-sized parts.
void for_each_grapheme(std::string_view text, const std::function<void(size_t, size_t)>& fn,
                       size_t window = kGraphemeWindow);

// The number of extended grapheme clusters of valid UTF-8 `text`.
int64_t count_graphemes(std::string_view text);

// The Unicode lower-case form of valid UTF-8 `text` (the default, not a
// language's, mapping).
std::string lower_case(std::string_view text);

}  // namespace quorrel::text
