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

// The most code points of one grapheme cluster the hosts speak: a letter
// and up to eleven marks. A cluster may grow without end (a letter under
// thousands of combining marks, as "Zalgo" text is written; joiners, tag
// characters, jamo), and the engine spends on each code point after a
// cluster's first about what it spends on seven letters (a combining
// accent; tag characters and jamo more, joiners and variation selectors
// nothing), so a cluster of any length would hold speech and memory for as
// long as its length. Twelve keeps every cluster of ordinary text whole,
// with room to spare: the longest emoji sequences (a kiss with two skin
// tones) have ten code points, subdivision flags at most eight, a letter of
// Vietnamese, Hebrew with points and cantillation, an Indic or Tibetan stack
// far fewer; and a cluster of twelve costs about what 80 letters cost.
inline constexpr size_t kMostClusterCodePoints = 12;

// The bytes of `cluster` (one extended grapheme cluster of valid UTF-8, as
// for_each_grapheme gives it) the hosts speak: its first
// kMostClusterCodePoints code points.
size_t spoken_cluster_length(std::string_view cluster);

// Valid UTF-8 `text` with each grapheme cluster cut to what the hosts speak
// of it (spoken_cluster_length): the code points beyond a cluster's first
// kMostClusterCodePoints are dropped. Text without such a cluster is
// returned unchanged. What is kept of a cluster may join the next one (after
// a prepended mark, a joiner or a leading jamo) into a longer cluster of the
// result: bound text once cut into pieces, not before.
std::string bounded_clusters(std::string_view text);

// The Unicode lower-case form of valid UTF-8 `text` (the default, not a
// language's, mapping).
std::string lower_case(std::string_view text);

}  // namespace quorrel::text
