// Small helpers shared by the word passes that read addresses, times and
// phone numbers. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vask::preprocess::rewrite {

// A short part of an address spelled out: two ASCII characters as the first,
// "-" and the second, lower-case letters upper-cased ("uk" -> "U-K",
// "42" -> "4-2"); "www" or "WWW" as "W-W-W". Anything else (one character,
// three or more, mixed-case "Www", a non-ASCII character) comes back as it is.
std::string spell_short(std::string_view s);

// `s` itself when it consists of suffix marks only (pass.h), the empty text
// included; none otherwise.
std::optional<std::string_view> suffix(std::string_view s);

}  // namespace vask::preprocess::rewrite
