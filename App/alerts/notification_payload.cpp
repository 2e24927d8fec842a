#include "App/alerts/notification_payload.h"

#include "App/alerts/alert_text.h"
#include "base/white_space.h"
#include "platform/property_list.h"

namespace quorrel {

base::Expected<std::vector<std::string>, std::string> notificationTextParts(
    std::span<const uint8_t> payload) {
  // The texts are only spoken: what could not be written back as it is
  // read as near as it can be (an unpaired surrogate as U+FFFD).
  base::Expected<platform::PropertyValue, std::string> top =
      platform::readPropertyList(payload, platform::PropertyListLimits{.neverWrittenBack = true});
  if (!top) return base::unexpected(std::move(top).error());
  std::vector<std::string> parts;
  if (!top->isDict()) return parts;
  const platform::PropertyValue* request = top->find("req");
  if (request == nullptr || !request->isDict()) return parts;
  for (const char* key : {"titl", "subt", "body"}) {
    const platform::PropertyValue* value = request->find(key);
    const std::string* text = value ? value->get<std::string>() : nullptr;
    if (text == nullptr) continue;
    if (std::optional<std::string> part = alert_text::nonBlank(*text)) {
      // The cut can fall just after white space inside the text.
      parts.emplace_back(
          base::unicode::trim(alert_text::leading(*part, alert_text::kMaxPartCharacters)));
    }
  }
  return parts;
}

}  // namespace quorrel
