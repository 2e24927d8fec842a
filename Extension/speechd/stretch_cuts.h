// Where a long run of text is cut so that each part, synthesised on its own,
// starts to sound soon: the extension delivers a request's audio only once
// it is synthesised whole, so the time to the first audio, and what a stop
// must wait for, grow with the length of a request.
//
//   stretchCuts("One, two three four five", {.first = 10, .rest = 10});
//   // {8, 19}: "One, two" " three four" " five"
//
// A stretch holds at most its limit of characters (code points): `first`
// for the first stretch of the text, `rest` for each later one. A code
// point that is not the first of its user-perceived character (a combining
// mark, a joiner, a tag character), white space aside, counts as seven, as
// the engine spends on it about what it spends on seven letters; one the
// hosts never speak, past the character's bound (text::bounded_clusters),
// counts for nothing. Text of single code points is measured as before,
// and the longest character the hosts speak counts 78, within the first
// stretch's 80. It ends
//   - where the last clause within the limit ends: a ",", ";", ":", ".",
//     "!", "?", "…" or a spaced dash ("—", "–"), its closing quotes and
//     brackets after it, followed by white space; only when the stretch
//     then holds at least half its limit;
//   - else where the last word within the limit ends (before white space;
//     no-break spaces join words);
//   - else (a word longer than the limit) at the last boundary of a
//     user-perceived character within the limit; a single character longer
//     than the limit stays whole.
// White space before a stretch's first word, and at the end of the text,
// counts for nothing, so that no stretch is blank. A cut at a clause or word
// end is at the start of the white space after it, which then begins the
// next stretch.
//
// The cuts depend on the text and the limits alone.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorrel::speechd {

// The first stretch is as long as a message's first audio allows; the later
// ones are shorter, since a stop that comes while one is being synthesised
// waits for all of it.
struct StretchLimits {
  size_t first = 80;  // characters of the first stretch, as weighed above
  size_t rest = 60;   // characters of every later one
};

// The byte offsets, in increasing order, at which `text` (UTF-8) is cut into
// stretches within `limits`; none when it fits in one.
std::vector<size_t> stretchCuts(std::string_view text, StretchLimits limits);

}  // namespace quorrel::speechd
