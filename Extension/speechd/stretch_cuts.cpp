#include "Extension/speechd/stretch_cuts.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/utf8.h"
#include "base/white_space.h"
#include "speech/text/text_units.h"

namespace quorrel::speechd {
namespace {

// White space between words; the no-break spaces join them.
bool separatesWords(char32_t c) {
  return base::unicode::is_white_space(c) && c != 0xA0 && c != 0x2007 && c != 0x202F;
}

bool endsClause(char32_t c) {
  switch (c) {
    case U',': case U';': case U':': case U'.': case U'!': case U'?':
    case U'…': case U'—': case U'–':
    case U'，': case U'；': case U'：': case U'。': case U'！': case U'？':
      return true;
    default:
      return false;
  }
}

// Quotes and brackets that may close a clause after its punctuation.
bool closes(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'}': case U'”': case U'’': case U'»':
      return true;
    default:
      return false;
  }
}

// The code point at `at` and its length; a byte that is not UTF-8 counts as
// one character.
char32_t decodeAt(std::string_view text, size_t at, size_t& length) {
  char32_t c = 0;
  length = base::utf8::decode(text, at, &c);
  if (length == 0) {
    length = 1;
    return base::utf8::kReplacement;
  }
  return c;
}

// What a code point weighs in a stretch. The engine spends on each code
// point after the first of a user-perceived character (a combining mark, a
// joiner, a tag character, a jamo) about what it spends on seven letters,
// and nothing on those past the character's bound, which the hosts never
// give it (text::kMostClusterCodePoints); white space weighs one wherever it
// is (a line feed after a carriage return). A character thus weighs at
// most 1 + 11 * 7 = 78, within a first stretch.
constexpr size_t kJoinedWeight = 7;
static_assert(1 + (text::kMostClusterCodePoints - 1) * kJoinedWeight <= StretchLimits{}.first);

// The user-perceived characters of a text: where they begin and what each
// of their code points weighs.
class Characters {
 public:
  explicit Characters(std::string_view text) : text_(text) {
    if (!joinsCodePoints(text)) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator) iterator->setText(utext, status);
    if (U_SUCCESS(status) && iterator) {
      info_.assign(text.size(), 1);
      for (int32_t begin = iterator->first(), end = iterator->next(); end != icu::BreakIterator::DONE;
           begin = end, end = iterator->next()) {
        info_[static_cast<size_t>(begin)] |= kBegins;
        size_t length = 0;
        for (size_t at = static_cast<size_t>(begin), n = 0; at < static_cast<size_t>(end); at += length, ++n) {
          const char32_t c = decodeAt(text, at, length);
          const size_t weight = n >= text::kMostClusterCodePoints ? 0
                                : n == 0 || base::unicode::is_white_space(c) ? 1
                                                                             : kJoinedWeight;
          info_[at] = static_cast<uint8_t>((info_[at] & kBegins) | weight);
        }
      }
    }
    utext_close(utext);
  }

  // Whether a character of `text` may have more than one code point: one
  // of its code points joins the one before or after it (a mark, a joiner,
  // a jamo, a prepended mark...); a Hangul syllable joins only jamo. Text
  // without any (most text in Latin, Greek, Cyrillic or Hangul letters) has
  // no character of two code points but a carriage return and a line feed,
  // white space both.
  static bool joinsCodePoints(std::string_view text) {
    for (size_t at = 0, length = 0; at < text.size(); at += length) {
      if (static_cast<unsigned char>(text[at]) < 0x80) {
        length = 1;
        continue;
      }
      switch (u_getIntPropertyValue(static_cast<UChar32>(decodeAt(text, at, length)), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
        case U_GCB_OTHER: case U_GCB_CONTROL: case U_GCB_CR: case U_GCB_LF: case U_GCB_LV: case U_GCB_LVT:
          break;
        default:
          return true;
      }
    }
    return false;
  }

  // The weight of the code point at `at`.
  size_t weight(size_t at) const { return info_.empty() ? 1 : info_[at] & ~kBegins; }

  // The last character boundary at or before `at` that is after `after`;
  // else the first after `at`; `at` itself when there is none.
  size_t cutNear(size_t after, size_t at) const {
    for (size_t b = at; b > after; --b) {
      if (begins(b)) return b;
    }
    for (size_t b = at + 1; b < text_.size(); ++b) {
      if (begins(b)) return b;
    }
    return at;
  }

 private:
  static constexpr uint8_t kBegins = 0x80;
  bool begins(size_t at) const { return at >= text_.size() || info_.empty() || (info_[at] & kBegins) != 0; }

  std::string_view text_;
  std::vector<uint8_t> info_;  // per byte: weight of the code point there, kBegins where a character does
};

}  // namespace

std::vector<size_t> stretchCuts(std::string_view text, StretchLimits limits) {
  // Past the last character that is not white space, nothing counts.
  size_t end = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    if (!separatesWords(decodeAt(text, at, length))) end = at + length;
  }
  std::vector<size_t> cuts;
  const Characters characters(text);
  size_t start = 0;
  size_t limit = std::max<size_t>(1, limits.first);
  while (start < end) {
    // The stretch from `start`: its characters from the first that is not
    // white space until one more would pass the limit, and the best cut
    // among them.
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t content = kNone;  // where its first word begins
    size_t clause = kNone;   // where the last clause long enough ends
    size_t word = kNone;     // where the last word ends
    size_t count = 0;
    bool inWord = false;      // the character before is part of a word
    bool clauseEnds = false;  // the last word ends with a clause's punctuation
    size_t at = start;
    for (size_t length = 0; at < end; at += length) {
      const char32_t c = decodeAt(text, at, length);
      if (separatesWords(c)) {
        if (inWord) {
          word = at;
          if (clauseEnds && 2 * count >= limit) clause = at;
        }
        inWord = false;
        if (content == kNone) continue;
      } else {
        if (content == kNone) content = at;
        if (!closes(c)) clauseEnds = endsClause(c);
        inWord = true;
      }
      count += characters.weight(at);
      if (count > limit) break;
    }
    if (at >= end) break;  // the rest fits
    // `at` begins the code point that passes the limit.
    const size_t cut = clause != kNone ? clause : word != kNone ? word : characters.cutNear(content, at);
    if (cut >= end) break;
    cuts.push_back(cut);
    start = cut;
    limit = std::max<size_t>(1, limits.rest);
  }
  return cuts;
}

}  // namespace quorrel::speechd
