// Where a long run of text is cut so that each part, synthesised on its own,
// starts to sound soon: the extension delivers a request's audio only once
// it is synthesised whole, so the time to the first audio, and what a stop
// must wait for, grow with the length of a request.
//
//   stretchCuts("One, two three four five", {.first = 10, .rest = 10});
//   // {8, 19}: "One, two" " three four" " five"
//
// A stretch holds at most its limit of characters (user-perceived
// characters, grapheme clusters): `first` for the first stretch of the text,
// `rest` for each later one. A character of ordinary text weighs one, in
// any script, emoji sequences and flags too; one that holds more code points
// than ordinary text puts in a character (a letter under a long run of
// marks, a chain of tag characters or jamo) weighs more, by what the engine
// spends on them (stretch_cuts.cpp has the figures). A stretch ends
//   - where the last clause within the limit ends: a ",", ";", ":", ".",
//     "!", "?", "…" or a spaced dash ("—", "–"), or the like of another
//     script ("、", "。", "،", "؟", "।", "།", "။", "។"...), its closing
//     quotes and brackets after it, followed by white space (or, in a
//     script written without spaces, by its next word); only when the
//     stretch then holds at least half its limit;
//   - else where the last word within the limit ends: before white space
//     (no-break spaces join words); after a Tibetan tsheg, which ends a
//     syllable; in a run of a script written without spaces (Thai, Lao,
//     Khmer, Burmese, Chinese, Japanese), where the dictionary of ICU's word
//     break iterator finds one;
//   - else (a word longer than the limit) at the last boundary of a
//     user-perceived character within the limit; a single character longer
//     than the limit stays whole.
// No cut leaves a stretch without anything spoken (a letter or a digit) on
// either side of it: a full stop or an emoji is never a stretch of its own.
// When every word end within the limit would, the stretch goes on past its
// limit, by another limit at most, to the first word end that does not;
// only text with nothing spoken that is longer than a stretch is cut as if
// it were spoken.
// White space before a stretch's first word, and at the end of the text,
// counts for nothing, so that no stretch is blank; so does what follows the
// text's last spoken character (a full stop, a few emoji) when it weighs
// less than a stretch. A cut at a clause or word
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

// What `text` weighs against a stretch's limit: its characters, as weighed
// above, but for the white space at either end.
size_t stretchWeight(std::string_view text);

}  // namespace quorrel::speechd
