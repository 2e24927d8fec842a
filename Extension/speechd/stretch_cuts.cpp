#include "Extension/speechd/stretch_cuts.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "base/utf8.h"
#include "base/white_space.h"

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

// The boundaries of user-perceived characters of a text, found on demand.
class CharacterBoundaries {
 public:
  explicit CharacterBoundaries(std::string_view text) : text_(text) {}
  ~CharacterBoundaries() {
    if (utext_ != nullptr) utext_close(utext_);
  }

  // The last boundary at or before `at` that is after `after`; else the
  // first after `at`; `at` itself when the boundaries cannot be found.
  size_t cutNear(size_t after, size_t at) {
    if (!open()) return at;
    const auto native = static_cast<int32_t>(at);
    if (iterator_->isBoundary(native)) return at;
    const int32_t before = iterator_->preceding(native);
    if (before != icu::BreakIterator::DONE && static_cast<size_t>(before) > after) return static_cast<size_t>(before);
    const int32_t later = iterator_->following(native);
    return later == icu::BreakIterator::DONE ? at : static_cast<size_t>(later);
  }

 private:
  bool open() {
    if (failed_) return false;
    if (iterator_) return true;
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status);
    iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator_) iterator_->setText(utext_, status);
    failed_ = U_FAILURE(status) || !iterator_;
    return !failed_;
  }

  std::string_view text_;
  UText* utext_ = nullptr;
  std::unique_ptr<icu::BreakIterator> iterator_;
  bool failed_ = false;
};

}  // namespace

std::vector<size_t> stretchCuts(std::string_view text, StretchLimits limits) {
  // Past the last character that is not white space, nothing counts.
  size_t end = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    if (!separatesWords(decodeAt(text, at, length))) end = at + length;
  }
  std::vector<size_t> cuts;
  CharacterBoundaries boundaries(text);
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
      if (++count > limit) break;
    }
    if (at >= end) break;  // the rest fits
    // `at` begins the character that passes the limit.
    const size_t cut = clause != kNone ? clause : word != kNone ? word : boundaries.cutNear(content, at);
    if (cut >= end) break;
    cuts.push_back(cut);
    start = cut;
    limit = std::max<size_t>(1, limits.rest);
  }
  return cuts;
}

}  // namespace quorrel::speechd
