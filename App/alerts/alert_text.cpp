/*
 * Cuts, normalizes and escapes the text of announcements. Both cutting functions count code points
 * by walking the UTF-8 from its start through offsetAfter, whose npos means that nothing needs
 * cutting.
 */
#include "App/alerts/alert_text.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/white_space.h"
#include "speech/text/text_units.h"

namespace quorrel::alert_text {
namespace {

// The byte offset of the character after the first `count` characters of
// `text` (valid UTF-8), or npos when it has no more than `count`.
size_t offsetAfter(std::string_view text, size_t count) {
  size_t offset = 0;
  for (size_t n = 0; n < count; ++n) {
    if (offset >= text.size()) return std::string_view::npos;
    char32_t c;
    // Moves on by at least one byte, so a byte that cannot be decoded counts as one character
    // instead of holding the walk in place.
    offset += std::max<size_t>(base::utf8::decode(text, offset, &c), 1);
  }
  // A text of exactly `count` characters ends here at its size and gives npos, so it is not cut.
  return offset < text.size() ? offset : std::string_view::npos;
}

char32_t characterAt(std::string_view text, size_t offset) {
  char32_t c = 0;
  return base::utf8::decode(text, offset, &c) ? c : 0;
}

}  // namespace

std::string_view leading(std::string_view text, size_t maxCharacters) {
  const size_t end = offsetAfter(text, maxCharacters);
  return end == std::string_view::npos ? text : text.substr(0, end);
}

std::string bounded(std::string_view text, size_t maxCharacters) {
  const size_t limit = offsetAfter(text, maxCharacters);
  if (limit == std::string_view::npos) return std::string(text);
  size_t end = limit;
  // White space right at the limit means that the last word fits whole: "Ten chars! more" cut to
  // 10 keeps "Ten chars!".
  if (!base::unicode::is_white_space(characterAt(text, limit))) {
    // Back to the white space before the word that the limit cuts, when
    // there is some in the last stretch.
    const size_t stretch =
        maxCharacters > kWordCutLookback ? offsetAfter(text, maxCharacters - kWordCutLookback) : 0;
    for (size_t i = stretch; i < limit; ++i) {
      // Bytes of the form 10xxxxxx continue a character, so decoding starts only at first bytes.
      // The scan runs forward and the last white space found wins.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
          base::unicode::is_white_space(characterAt(text, i))) {
        end = i;
      }
    }
  }
  return std::string(base::unicode::trim(text.substr(0, end)));
}

std::optional<std::string> nonBlank(std::string_view text) {
  std::string t = text::valid_trimmed(text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string repeatKey(std::string_view text) {
  icu::UnicodeString key = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps keys independent of the user's language; Turkish rules, for one, lower
  // "I" to a dotless letter.
  key.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher whiteSpace(icu::UnicodeString(u"\\s+"), key, 0, status);
  icu::UnicodeString collapsed = whiteSpace.replaceAll(icu::UnicodeString(u" "), status);
  std::string out;
  (U_SUCCESS(status) ? collapsed : key).toUTF8String(out);
  return out;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, since these five are ASCII and never occur inside a longer UTF-8
  // sequence. The single pass never escapes an ampersand it has just added.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quorrel::alert_text
