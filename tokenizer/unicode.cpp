/*
 * Gives the tokenizer its UTF-8 decoding, character classes, lower-casing, normalisation and
 * grapheme splitting, with ICU behind the parts that need Unicode data. Offsets taken and returned
 * are byte offsets into UTF-8 text. next() and prev() trust the text to be valid UTF-8 and check
 * little, while lossy_utf8() is for bytes that may not be. ICU failures come back as an Error from
 * normalize() and grapheme_boundaries().
 */
#include "tokenizer/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>

#include "base/utf8.h"

namespace tokenizer::unicode {

// Requires i < s.size() and moves i past the character read.
char32_t next(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n = seq_len(c);
  if (i + n > s.size()) {  // defensive: never read past the end
    i = s.size();
    return 0xFFFD;
  }
  char32_t cp;
  if (n == 2) {
    // For "é" (C3 A9) this is 0x03 shifted left by 6, plus 0x29, giving 0xE9.
    cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  } else if (n == 3) {
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  } else if (n == 4) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
         (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  } else {
    cp = 0xFFFD;
  }
  i += n;
  return cp;
}

// end must be greater than 0 and lie just after a character. In "aé" with end 3 it steps back over
// A9 to C3, stores 1 in start and returns U+00E9. start is stored first because next() moves i.
char32_t prev(std::string_view s, size_t end, size_t* start) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  if (start) *start = i;
  return next(s, i);
}

void append_utf8(std::string& out, char32_t c) { base::utf8::append(out, c); }

std::string to_utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of "é" count
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}


std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) base::utf8::append(out, base::utf8::next_lossy(s, i));
  return out;
}

namespace {
bool in_category(char32_t c, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }
}  // namespace

bool is_alphabetic(char32_t c) {
  // Setting bit 0x20 maps "A" to "Z" onto "a" to "z", so one range test covers both cases.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_word(char32_t c) {
  if (c < 0x80) return is_alphabetic(c) || (c >= '0' && c <= '9') || c == '_';
  // Besides letters this accepts marks, decimal digits and connector punctuation, plus the two
  // zero-width joiners, as a Unicode-aware \w does.
  return is_alphabetic(c) || in_category(c, U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK) ||
         c == 0x200C || c == 0x200D;
}

bool is_punctuation(char32_t c) { return in_category(c, U_GC_P_MASK); }
bool is_numeric(char32_t c) { return in_category(c, U_GC_N_MASK); }
bool is_other(char32_t c) { return in_category(c, U_GC_C_MASK); }
bool is_mark(char32_t c) { return in_category(c, U_GC_M_MASK); }
bool is_nonspacing_mark(char32_t c) { return in_category(c, U_GC_MN_MASK); }

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // ICU works in UTF-16, where a code point above U+FFFF takes two units.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  // The character is converted without its neighbours, so a capital sigma ending a word becomes
  // "σ", not "ς". The result may hold several code points, hence the loop below.
  int32_t n = u_strToLower(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 16) {  // cannot happen for one code point
    append_utf8(out, c);
    return;
  }
  for (int32_t k = 0; k < n;) {
    UChar32 d;
    U16_NEXT(dst, k, n, d);
    append_utf8(out, static_cast<char32_t>(d));
  }
}

namespace {

// ICU owns the returned object; callers must not delete it.
const icu::Normalizer2* instance(Form form, UErrorCode& status) {
  switch (form) {
    case Form::kNFC: return icu::Normalizer2::getNFCInstance(status);
    case Form::kNFD: return icu::Normalizer2::getNFDInstance(status);
    case Form::kNFKC: return icu::Normalizer2::getNFKCInstance(status);
    case Form::kNFKD: return icu::Normalizer2::getNFKDInstance(status);
  }
  return nullptr;
}

// A ByteSink that appends to a std::string (ICU's StringByteSink is a
// template we do not need the generality of).
class StdStringSink : public icu::ByteSink {
 public:
  explicit StdStringSink(std::string* s) : s_(s) {}
  void Append(const char* bytes, int32_t n) override { s_->append(bytes, static_cast<size_t>(n)); }

 private:
  std::string* s_;
};

}  // namespace

// When the text is already normalised, changed stays false and out and spans are left untouched,
// so callers must look at changed first.
Status normalize(Form form, std::string_view text, std::string& out,
                 std::vector<EditSpan>& spans, bool& changed) {
  changed = false;
  // ICU takes lengths as int32_t; a longer text would be cut by the cast below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return base::unexpected(Error::invalid_input("text too long"));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(form, status);
  if (U_FAILURE(status) || !norm) {
    return base::unexpected(Error::unsupported(std::string("Unicode normalisation data unavailable: ") +
                                               u_errorName(status)));
  }
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  if (norm->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return {};
  // ICU calls do nothing when status already holds a failure, so an error from the quick check
  // must be cleared first.
  status = U_ZERO_ERROR;
  std::string result;
  result.reserve(text.size() + text.size() / 4);
  StdStringSink sink(&result);
  icu::Edits edits;
  norm->normalizeUTF8(0, piece, sink, &edits, status);
  if (U_FAILURE(status)) {
    return base::unexpected(Error::invalid_input(std::string("Unicode normalisation failed: ") + u_errorName(status)));
  }
  std::vector<EditSpan> s;
  icu::Edits::Iterator it = edits.getFineIterator();
  // The spans cover unchanged stretches as well. NFD of "aé" gives source 0 length 1 to 0 length
  // 1, then source 1 length 2 to 1 length 3, marked as changed.
  while (it.next(status)) {
    s.push_back({static_cast<size_t>(it.sourceIndex()), static_cast<size_t>(it.oldLength()),
                 static_cast<size_t>(it.destinationIndex()), static_cast<size_t>(it.newLength()),
                 static_cast<bool>(it.hasChange())});
  }
  if (U_FAILURE(status)) {
    return base::unexpected(Error::invalid_input(std::string("Unicode normalisation failed: ") + u_errorName(status)));
  }
  out = std::move(result);
  spans = std::move(s);
  changed = true;
  return {};
}

// The result starts with 0 and ends with text.size(): "e" plus U+0301 plus "a" gives 0, 3, 4.
Result<std::vector<size_t>> grapheme_boundaries(std::string_view text) {
  // A break iterator is not safe to share between threads; each thread keeps
  // its own.
  thread_local std::unique_ptr<icu::BreakIterator> iter;
  UErrorCode status = U_ZERO_ERROR;
  if (!iter) {
    iter.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iter) {
      iter.reset();
      return base::unexpected(Error::unsupported(std::string("grapheme segmentation unavailable: ") +
                                                 u_errorName(status)));
    }
  }
  // Opening the text as UTF-8 makes the iterator report byte offsets, so no conversion from UTF-16
  // is needed.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    return base::unexpected(Error::invalid_input(std::string("grapheme segmentation failed: ") + u_errorName(status)));
  }
  iter->setText(ut, status);
  std::vector<size_t> out;
  if (U_SUCCESS(status)) {
    for (int32_t b = iter->first(); b != icu::BreakIterator::DONE; b = iter->next()) {
      out.push_back(static_cast<size_t>(b));
    }
  }
  // Detach the text before closing it.
  UErrorCode ignored = U_ZERO_ERROR;
  static const char kEmpty[] = "";
  // The iterator outlives this call but the caller's text may not, so it is pointed at a static
  // buffer. Errors are checked only afterwards, so that both texts are closed on failure too.
  UText* empty = utext_openUTF8(nullptr, kEmpty, 0, &ignored);
  iter->setText(empty, ignored);
  utext_close(ut);
  utext_close(empty);
  if (U_FAILURE(status)) {
    return base::unexpected(Error::invalid_input(std::string("grapheme segmentation failed: ") + u_errorName(status)));
  }
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace tokenizer::unicode
