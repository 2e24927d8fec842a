#include "App/alerts/notification_payload.h"

#include <gtest/gtest.h>

#include "App/alerts/alert_text.h"
#include "platform/property_list.h"

namespace quorrel {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> partsOf(const platform::PropertyValue::Dict& request) {
  const std::string payload =
      platform::toXmlPropertyList(platform::PropertyValue::Dict{{"req", request}}).value();
  return notificationTextParts(
      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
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

}  // namespace
}  // namespace quorrel
