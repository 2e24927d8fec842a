// Arbitrary bytes as a notification record's payload: decoding never fails
// and yields only trimmed, non-blank texts.
#include <cstddef>
#include <cstdint>

#include "App/alerts/notification_payload.h"
#include "speech/text/text_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const std::string& part : quorrel::notificationTextParts({data, size})) {
    if (part.empty() || quorrel::text::valid_trimmed(part) != part) __builtin_trap();
  }
  return 0;
}
