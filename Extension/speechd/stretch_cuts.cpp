#include "Extension/speechd/stretch_cuts.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/utf8.h"
#include "base/white_space.h"
#include "speech/text/text_units.h"

namespace quorrel::speechd {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// White space between words; the no-break spaces join them.
bool separatesWords(char32_t c) {
  return base::unicode::is_white_space(c) && c != 0xA0 && c != 0x2007 && c != 0x202F;
}

bool endsClause(char32_t c) {
  switch (c) {
    case U',': case U';': case U':': case U'.': case U'!': case U'?':
    case U'…': case U'—': case U'–':
    case U'，': case U'；': case U'：': case U'。': case U'！': case U'？': case U'、':
    case U'،': case U'؛': case U'؟': case U'۔':  // Arabic
    case U'׃':                                    // Hebrew
    case U'।': case U'॥':                        // Devanagari, Bengali and others
    case U'།': case U'༎':                        // Tibetan
    case U'၊': case U'။':                        // Burmese
    case U'។': case U'៕':                        // Khmer
    case U'።': case U'፣': case U'፤':             // Ethiopic
    case U'։':                                    // Armenian
      return true;
    default:
      return false;
  }
}

// The Tibetan tsheg, which ends a syllable as a space ends a word.
constexpr char32_t kTsheg = U'\u0F0B';

// Quotes and brackets that may close a clause after its punctuation.
bool closes(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'}': case U'”': case U'’': case U'»':
      return true;
    default:
      return false;
  }
}

// Whether the engine speaks `c`: a letter or a digit, of any script.
// Punctuation, symbols, emoji and marks on their own it reads as a pause, as
// a word now and then, or not at all.
bool spoken(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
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

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0; }

// What a user-perceived character weighs in a stretch. Ordinary text weighs
// one a character, whatever its script, so that a sentence of up to a
// stretch's limit of characters is one stretch. Only what goes beyond
// ordinary text weighs more: of the code points after a character's first,
// those past what ordinary text puts in one character each weigh what the
// engine spends on them. Ordinary text puts in one character:
//   - after a letter (or any character but an emoji), five code points:
//     the marks of a letter of Hebrew with points and cantillation, of a
//     Burmese or Tibetan syllable; the jamo of a syllable of old Hangul;
//     but after a letter of a script written with precomposed letters
//     (Latin, Greek, Cyrillic), whose accents compose with it into one
//     code point (decomposed text, Vietnamese), one mark that does not (a
//     macron on an m of a transliteration, a tone on a dotted vowel of
//     Yoruba): more is a pile of marks ("Zalgo" text), each of which costs
//     what a mark past the five costs;
//   - after an emoji, seven tag characters (a subdivision flag) and three
//     other code points (the pictographs joined into a family of four, a
//     keycap or presentation selector);
//   - and, anywhere, emoji parts the engine drops: joiners, the emoji
//     presentation selector, skin tones, regional indicators and emoji in
//     emoji presentation. These weigh nothing, past the bound or not.
// A code point the engine has no word for it reads byte by byte: it costs
// about 3.5 letters a byte of its UTF-8, 7 for a mark of two bytes, 10 for
// one of three or a jamo, 14 for one of four or a tag character. A joined
// pictograph that it reads aloud (the copyright sign) costs about a word,
// 11. White space weighs one wherever it is (a line feed after a carriage
// return). Code points past the character's bound, which the hosts never
// speak (text::bounded_clusters), weigh nothing.
//
// Measured on the reference model (bench/stretch_weight_bench.cpp, two
// runs), in letters of the sentence "The quick brown fox jumps over the lazy
// dog." (its time over its 43 characters; one more letter of plain text
// costs 0.80 of those, the rest is what any synthesis costs):
//   a character of ordinary text: Latin 2.2-2.3 (decomposed 2.5); Vietnamese,
//     decomposed, 2.9-3.1; Hebrew with points and cantillation 9.2-9.8;
//     Arabic with harakat 8.2-9.6; Devanagari 10.5-10.9; Bengali 11.9-12.5;
//     Thai 13.0-14.1; Khmer 15.5-16.3; Lao 10.8-12.0; Burmese 12.7-13.2;
//     Tibetan 11.7-13.5; old Hangul in jamo 10.9-11.1; CJK 8.0-8.3; keycaps
//     2.3; flags 8.6-9.0 (the tag characters of subdivision flags); emoji
//     families nothing (the same samples without them);
//   each code point of a run beyond ordinary text: marks of two bytes
//     5.2-6.1, prepended marks 4.9-6.5, marks of three bytes 7.4-9.6, jamo
//     7.7-8.9, marks of four bytes 10.8-11.6, tag characters 11.3-14.0, a
//     joined copyright sign 8.5-9.8, a joined emoji nothing;
// that is about 2.8 of those letters a byte, 3.5 of the letters one more
// letter costs, which a stretch's limit counts.
constexpr size_t kOrdinaryExtras = 5;
constexpr size_t kOrdinaryLooseMarks = 1;
constexpr size_t kOrdinaryEmojiTags = 7;
constexpr size_t kOrdinaryEmojiExtras = 3;
constexpr size_t kHalfLettersPerByte = 7;
constexpr size_t kJoinedPictographWeight = 11;
constexpr size_t kMostWeight =
    1 + (text::kMostClusterCodePoints - 1 - kOrdinaryEmojiExtras) * std::max<size_t>(4 * kHalfLettersPerByte / 2,
                                                                                      kJoinedPictographWeight);
static_assert(kMostWeight < 0x80, "a character's weight fits in seven bits");

// Whether the engine drops `c` when it is part of an emoji sequence.
bool costsNothing(char32_t c) {
  return c == 0x200D || c == 0xFE0F || has(c, UCHAR_EMOJI_MODIFIER) || has(c, UCHAR_REGIONAL_INDICATOR) ||
         (has(c, UCHAR_EXTENDED_PICTOGRAPHIC) && has(c, UCHAR_EMOJI_PRESENTATION));
}

bool isTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

// Whether the letters of `c`'s script are written precomposed: an accented
// letter is one code point, or its marks compose with it into one.
bool writtenPrecomposed(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) && (script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC);
}

// The code points of `cluster` (valid UTF-8) after its first, as the engine
// reads them: composed where they compose with the letter before them.
std::string composedTail(std::string_view cluster) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(cluster);
  icu::UnicodeString composed =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(cluster.data(), static_cast<int32_t>(cluster.size()))),
                     status);
  if (U_FAILURE(status)) return std::string(cluster);
  std::string out;
  composed.tempSubString(composed.moveIndex32(0, 1)).toUTF8String(out);
  return out;
}

// The weight of the character that is `text` [begin, end).
size_t characterWeight(std::string_view text, size_t begin, size_t end) {
  size_t length = 0;
  const char32_t first = decodeAt(text, begin, length);
  const bool emoji = has(first, UCHAR_EXTENDED_PICTOGRAPHIC) || has(first, UCHAR_REGIONAL_INDICATOR);
  // Of a precomposed script, what is left of the character the hosts speak
  // once its marks have composed with its letter; else, all of it.
  bool precomposed = writtenPrecomposed(first);
  size_t spokenEnd = begin;
  for (size_t n = 0; precomposed && spokenEnd < end && n < text::kMostClusterCodePoints; ++n) {
    char32_t c = 0;
    const size_t l = base::utf8::decode(text, spokenEnd, &c);
    precomposed = l > 0;
    spokenEnd += l;
  }
  const std::string tail = precomposed ? composedTail(text.substr(begin, spokenEnd - begin)) : std::string();
  const std::string_view rest = precomposed ? std::string_view(tail) : text.substr(begin + length, end - begin - length);
  const size_t ordinary = precomposed ? kOrdinaryLooseMarks : emoji ? kOrdinaryEmojiExtras : kOrdinaryExtras;
  size_t weight = 1, tags = 0, others = 0;
  size_t n = 1;
  for (size_t at = 0; at < rest.size() && n < text::kMostClusterCodePoints; at += length, ++n) {
    const char32_t c = decodeAt(rest, at, length);
    if (base::unicode::is_white_space(c)) {
      ++weight;
      continue;
    }
    if (costsNothing(c)) continue;
    const bool beyond = isTag(c) ? !emoji || ++tags > kOrdinaryEmojiTags : ++others > ordinary;
    if (!beyond) continue;
    weight += has(c, UCHAR_EXTENDED_PICTOGRAPHIC) ? kJoinedPictographWeight : length * kHalfLettersPerByte / 2;
  }
  return std::min(weight, kMostWeight);
}

// Whether `c` is part of a word of a script that writes no space between
// words, which ICU's word break iterator finds with a dictionary: Thai, Lao,
// Khmer, Burmese and the like; the letters of Chinese and Japanese.
bool wordsByDictionary(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_getIntPropertyValue(u, UCHAR_LINE_BREAK) == U_LB_COMPLEX_CONTEXT) return true;
  return (U_GET_GC_MASK(u) & U_GC_L_MASK) != 0 &&
         (uscript_hasScript(u, USCRIPT_HAN) || uscript_hasScript(u, USCRIPT_HIRAGANA) ||
          uscript_hasScript(u, USCRIPT_KATAKANA));
}

// The user-perceived characters of a text (where they begin, what each
// weighs) and the word boundaries inside its runs of scripts written
// without spaces.
class Characters {
 public:
  explicit Characters(std::string_view text) : text_(text) {
    bool joins = false, dictionary = false;
    for (size_t at = 0, length = 0; at < text.size() && !(joins && dictionary); at += length) {
      if (static_cast<unsigned char>(text[at]) < 0x80) {
        length = 1;
        continue;
      }
      const char32_t c = decodeAt(text, at, length);
      joins = joins || joinsCodePoints(c);
      dictionary = dictionary || wordsByDictionary(c);
    }
    if (!joins && !dictionary) return;
    info_.assign(text.size(), 0);
    if (!joins || !weighCharacters()) {
      // Each code point a character of its own.
      for (size_t at = 0, length = 0; at < text.size(); at += length) {
        decodeAt(text, at, length);
        info_[at] = 1;
      }
    }
    if (dictionary) findDictionaryWords();
  }

  // The weight of the character that begins at `at`; 0 for a code point
  // inside one.
  size_t weight(size_t at) const { return info_.empty() ? 1 : info_[at] & kWeight; }

  // Whether a word of a script written without spaces, or a clause's
  // punctuation after one, ends at `at`, before another word.
  bool wordBoundary(size_t at) const { return !info_.empty() && (info_[at] & kWordBoundary) != 0; }

  // The first character boundary after `at`.
  size_t after(size_t at) const {
    size_t b = at + 1;
    while (!begins(b)) ++b;
    return b;
  }

  // The last character boundary at or before `at` that is after `after`;
  // else the first after `at` (the end of the text at most).
  size_t cutNear(size_t after, size_t at) const {
    for (size_t b = at; b > after; --b) {
      if (begins(b)) return b;
    }
    return this->after(at);
  }

 private:
  static constexpr uint8_t kWordBoundary = 0x80;
  static constexpr uint8_t kWeight = 0x7F;

  // Whether `c` may join the code point before or after it into one
  // character (a mark, a joiner, a jamo, a prepended mark...); a Hangul
  // syllable joins only jamo. Text without any (most text in Latin, Greek,
  // Cyrillic or Hangul letters) has no character of two code points but a
  // carriage return and a line feed, white space both.
  static bool joinsCodePoints(char32_t c) {
    switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
      case U_GCB_OTHER: case U_GCB_CONTROL: case U_GCB_CR: case U_GCB_LF: case U_GCB_LV: case U_GCB_LVT:
        return false;
      default:
        return true;
    }
  }

  bool begins(size_t at) const { return at >= text_.size() || info_.empty() || (info_[at] & kWeight) != 0; }

  // Walks `text_` with `iterator`, calling fn(boundary) at each boundary
  // after the first; false when ICU could not.
  template <typename Fn>
  bool forEachBoundary(icu::BreakIterator* iterator, UErrorCode status, Fn fn) const {
    UText* utext = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    const std::unique_ptr<icu::BreakIterator> owned(iterator);
    if (U_SUCCESS(status) && iterator != nullptr) iterator->setText(utext, status);
    const bool ok = U_SUCCESS(status) && iterator != nullptr;
    if (ok) {
      iterator->first();
      for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
        fn(static_cast<size_t>(b));
      }
    }
    utext_close(utext);
    return ok;
  }

  bool weighCharacters() {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* iterator = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    size_t begin = 0;
    return forEachBoundary(iterator, status, [&](size_t end) {
      info_[begin] = static_cast<uint8_t>(characterWeight(text_, begin, end));
      begin = end;
    });
  }

  // The base of the character that ends at `end`.
  char32_t characterBefore(size_t end) const {
    size_t begin = end - 1;
    while (begin > 0 && !begins(begin)) --begin;
    size_t length = 0;
    return decodeAt(text_, begin, length);
  }

  void findDictionaryWords() {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* iterator = icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status);
    forEachBoundary(iterator, status, [&](size_t b) {
      if (b >= text_.size() || !begins(b)) return;
      size_t length = 0;
      const char32_t before = characterBefore(b);
      if (wordsByDictionary(decodeAt(text_, b, length)) && (wordsByDictionary(before) || endsClause(before))) {
        info_[b] |= kWordBoundary;
      }
    });
  }

  std::string_view text_;
  // Per byte: the weight of the character that begins there (0 where none
  // does), and kWordBoundary. Empty when each code point is a character of
  // weight one and no word boundary needs a dictionary.
  std::vector<uint8_t> info_;
};

// Where one stretch that begins at `start` ends: a scan of its characters
// until one more would pass its limit, and the best cut among them.
class StretchScan {
 public:
  StretchScan(std::string_view text, const Characters& characters, size_t end, size_t lastSpoken)
      : text_(text), characters_(characters), end_(end), lastSpoken_(lastSpoken) {}

  // The cut that ends the stretch from `start`, or kNone when the rest of
  // the text is its last stretch.
  size_t cut(size_t start, size_t limit) {
    content_ = spokenAt_ = clause_ = word_ = anyClause_ = anyWord_ = kNone;
    count_ = 0;
    inWord_ = clauseEnds_ = afterTsheg_ = false;
    at_ = start;
    if (scanTo(limit)) return kNone;
    if (clause_ != kNone) return clause_;
    if (word_ != kNone) return word_;
    // What the scan found within the limit; `passed` begins the character
    // that passes it.
    const size_t passed = at_, spokenAt = spokenAt_, anyClause = anyClause_, anyWord = anyWord_;
    if (anyWord != kNone) {
      // Each word end within the limit leaves nothing spoken on one side of
      // it: the stretch goes on to the first that does not, by another limit
      // at most.
      at_ += length_;
      if (scanTo(2 * limit, /*firstCut=*/true)) return kNone;
      if (word_ != kNone) return word_;
    }
    // A word longer than a stretch: cut inside it where something spoken is
    // on both sides. Else (text with nothing spoken on one side that is
    // longer than a stretch) cut as if all were spoken.
    if (spokenAt != kNone && passed <= lastSpoken_) {
      const size_t inside = characters_.cutNear(spokenAt, passed);
      if (inside > spokenAt && inside <= lastSpoken_) return inside;
    }
    return anyClause != kNone ? anyClause : anyWord != kNone ? anyWord : characters_.cutNear(content_, passed);
  }

 private:
  // Whether a cut at `at` leaves something spoken on both sides of it.
  bool leavesSpoken(size_t at) const { return spokenAt_ < at && lastSpoken_ != kNone && at <= lastSpoken_; }

  void noteWordEnd(size_t at, bool endsClause) {
    const bool clause = endsClause && 2 * count_ >= limit_;
    anyWord_ = at;
    if (clause) anyClause_ = at;
    if (!leavesSpoken(at)) return;
    word_ = at;
    if (clause) clause_ = at;
  }

  // Scans on from `at_` until a character passes `limit` (at_ then begins
  // it) or, with `firstCut`, until a cut that leaves something spoken on
  // both sides is found; true when the text ends first.
  bool scanTo(size_t limit, bool firstCut = false) {
    limit_ = limit;
    for (; at_ < end_; at_ += length_) {
      const char32_t c = decodeAt(text_, at_, length_);
      if (separatesWords(c)) {
        if (inWord_) noteWordEnd(at_, clauseEnds_);
        inWord_ = false;
        if (content_ == kNone) continue;
      } else {
        if (inWord_ && (afterTsheg_ || characters_.wordBoundary(at_))) noteWordEnd(at_, clauseEnds_);
        if (content_ == kNone) content_ = at_;
        if (spokenAt_ == kNone && spoken(c)) spokenAt_ = at_;
        if (!closes(c)) clauseEnds_ = endsClause(c);
        inWord_ = true;
      }
      afterTsheg_ = c == kTsheg;
      if (firstCut && word_ != kNone) return false;
      count_ += characters_.weight(at_);
      if (count_ > limit) return false;
    }
    return true;
  }

  std::string_view text_;
  const Characters& characters_;
  const size_t end_;         // past the last character that is not white space
  const size_t lastSpoken_;  // where the last spoken code point begins

  size_t at_ = 0, length_ = 0;  // the code point the scan is at
  size_t limit_ = 0;
  size_t content_ = kNone;   // where the stretch's first word begins
  size_t spokenAt_ = kNone;  // where its first spoken code point is
  // Where the last clause long enough and the last word end, among the cuts
  // that leave something spoken on both sides, and among all.
  size_t clause_ = kNone, word_ = kNone, anyClause_ = kNone, anyWord_ = kNone;
  size_t count_ = 0;
  bool inWord_ = false;      // the character before is part of a word
  bool clauseEnds_ = false;  // the last word ends with a clause's punctuation
  bool afterTsheg_ = false;  // the code point before is a tsheg
};

}  // namespace

std::vector<size_t> stretchCuts(std::string_view text, StretchLimits limits) {
  // Past the last character that is not white space, nothing counts; nor
  // past the last spoken one, when what follows it weighs less than a
  // stretch (a full stop, a few emoji).
  size_t end = 0, lastSpoken = kNone;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    const char32_t c = decodeAt(text, at, length);
    if (!separatesWords(c)) end = at + length;
    if (spoken(c)) lastSpoken = at;
  }
  const Characters characters(text);
  if (lastSpoken != kNone) {
    const size_t spokenEnd = characters.after(lastSpoken);
    size_t tail = 0;
    for (size_t at = spokenEnd, length = 0; at < end; at += length) {
      decodeAt(text, at, length);
      tail += characters.weight(at);
    }
    if (tail < std::min(limits.first, limits.rest)) end = std::min(end, spokenEnd);
  }
  StretchScan scan(text, characters, end, lastSpoken);
  std::vector<size_t> cuts;
  size_t limit = std::max<size_t>(1, limits.first);
  for (size_t start = 0; start < end;) {
    // Each stretch holds a character at least.
    const size_t cut = std::max(scan.cut(start, limit), characters.after(start));
    if (cut == kNone || cut >= end) break;
    cuts.push_back(cut);
    start = cut;
    limit = std::max<size_t>(1, limits.rest);
  }
  return cuts;
}

size_t stretchWeight(std::string_view text) {
  const Characters characters(text);
  size_t weight = 0, trailing = 0;
  bool content = false;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    const bool space = separatesWords(decodeAt(text, at, length));
    if (!space) content = true;
    if (!content) continue;
    weight += characters.weight(at);
    trailing = space ? trailing + characters.weight(at) : 0;
  }
  return weight - trailing;
}

}  // namespace quorrel::speechd
