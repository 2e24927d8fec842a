// The payload of a row of the notification database.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/expected.h"

namespace quorrel {

// The texts of a notification payload: a property list whose top-level
// dictionary holds under "req" a dictionary with the title "titl", the
// subtitle "subt" and the body "body". Each of the three that is a string
// is trimmed of white space and line breaks, kept to its first
// alert_text::kMaxPartCharacters characters and trimmed again; the
// non-blank ones are returned in this order. Empty when the payload has no
// such shape or no such text; the reason platform::readPropertyList gives
// when it is no property list that reader reads (more than 1 MiB, say). The
// payload is only read, never written back: a binary one may hold what could
// not be written back as it is (see PropertyListLimits::neverWrittenBack),
// such as a UTF-16 surrogate that is not part of a pair, read as U+FFFD.
base::Expected<std::vector<std::string>, std::string> notificationTextParts(
    std::span<const uint8_t> payload);

}  // namespace quorrel
