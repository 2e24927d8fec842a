// Arbitrary bytes as a notification record's payload: decoding yields only
// trimmed, non-blank texts, or the reason the payload is not read.
#include <cstddef>
#include <cstdint>

#include "App/alerts/notification_payload.h"
#include "speech/text/text_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = quorrel::notificationTextParts({data, size});
  if (!parts) {
    if (parts.error().empty()) __builtin_trap();
    return 0;
  }
  for (const std::string& part : *parts) {
    if (part.empty() || quorrel::text::valid_trimmed(part) != part) __builtin_trap();
  }
  return 0;
}
