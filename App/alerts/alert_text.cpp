#include "App/alerts/alert_text.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Extension/ssml/text_units.h"

namespace quorrel::alert_text {

std::optional<std::string> nonBlank(std::string_view text) {
  std::string t = text::valid_trimmed(text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string repeatKey(std::string_view text) {
  icu::UnicodeString key = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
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
