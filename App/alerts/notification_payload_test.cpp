#include "App/alerts/notification_payload.h"

#include <gtest/gtest.h>

#include "App/alerts/alert_text.h"
#include "platform/property_list.h"
#include "platform/testing/property_list_bytes.h"

namespace quorrel {
namespace {

using Strings = std::vector<std::string>;

// The texts of `payload`, which must be read.
Strings textsOf(const std::string& payload) {
  const auto parts =
      notificationTextParts({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  EXPECT_TRUE(parts.ok()) << parts.error();
  return parts.ok() ? *parts : Strings{};
}

Strings partsOf(const platform::PropertyValue::Dict& request) {
  return textsOf(platform::toXmlPropertyList(platform::PropertyValue::Dict{{"req", request}}).value());
}

// A part longer than an alert keeps is cut to its first characters; white
// space the cut leaves at its end goes, and so does white space before the
// text, which never counts towards the limit.
TEST(NotificationPayload, APartIsTrimmedAfterItIsCut) {
  const size_t limit = alert_text::kMaxPartCharacters;
  const std::string word(limit - 2, 'w');
  const struct {
    const char* what;
    std::string text;
    std::string part;
  } cases[] = {
      {"white space just before the cut", word + " \t" + "tail", word},
      {"a line break at the cut", word + "x\n" + "tail", word + "x"},
      {"a no-break space before the cut (two bytes)", word + "\u00A0\u00A0" + "tail", word},
      {"no white space there", word + "xytail", word + "xy"},
      {"white space before the text", std::string(3 * limit, ' ') + word + " z",
       word + " z"},
      {"a short part", "  At noon.\n", "At noon."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partsOf({{"titl", std::string("Mail")}, {"body", c.text}}),
              (Strings{"Mail", c.part}))
        << c.what;
  }
}

// A binary payload is only read to be spoken: a UTF-16 surrogate that is
// not part of a pair is spoken as U+FFFD, not dropped (the text around it
// stays as it was), and a value that could not be written back (a set)
// does not lose the notification.
TEST(NotificationPayload, ABinaryPayloadIsReadWhateverItCouldNotWriteBack) {
  using platform::testing::bigEndianBytes;
  const auto dict = [](uint32_t key, uint32_t value) {
    return "\xD1" + bigEndianBytes(key, 4) + bigEndianBytes(value, 4);
  };
  // {"req": {"titl": <title>}, "set": <a set of "req">}
  const auto payload = [&](const std::string& title) {
    return platform::testing::binaryPropertyList({
        "\xD2" + bigEndianBytes(1, 4) + bigEndianBytes(5, 4) + bigEndianBytes(2, 4) + bigEndianBytes(6, 4),
        "\x53req", dict(3, 4), "\x54titl", title, "\x53set", "\xC1" + bigEndianBytes(1, 4)});
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string title;
    std::string part;
  } cases[] = {
      {"a high surrogate before other text", std::string("\x63\xD8\x00\x00\xE9\x00\x7A", 7),
       replacement + "\xC3\xA9z"},
      {"a low surrogate before a high one", std::string("\x63\xDC\x00\xD8\x00\x00\x7A", 7),
       replacement + replacement + "z"},
      {"a pair", std::string("\x63\x00\x61\xD8\x3D\xDE\x00", 7), "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textsOf(payload(c.title)), Strings{c.part}) << c.what;
  }
}

}  // namespace
}  // namespace quorrel
