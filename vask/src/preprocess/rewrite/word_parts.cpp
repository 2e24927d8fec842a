/*
 * Spells out very short address parts and tests whether a text is made of suffix marks alone.
 */
#include "vask/src/preprocess/rewrite/word_parts.h"

#include "base/strings.h"
#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite {

namespace {

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

std::string spell_short(std::string_view s) {
  // The size is in bytes, so a single two-byte character such as "é" gets this far and must not be
  // cut in half.
  if (s.size() == 2 && is_ascii(s[0]) && is_ascii(s[1]))
    return {base::ascii_upper(s[0]), '-', base::ascii_upper(s[1])};
  if (s == "www" || s == "WWW") return "W-W-W";
  return std::string(s);
}

std::optional<std::string_view> suffix(std::string_view s) {
  if (!split_suffix(s).body.empty()) return std::nullopt;
  return s;
}

}  // namespace vask::preprocess::rewrite
