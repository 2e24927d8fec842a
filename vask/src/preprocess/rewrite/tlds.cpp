#include "vask/src/preprocess/rewrite/tlds.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "base/strings.h"

namespace vask::preprocess::rewrite::tlds {

namespace {

constexpr std::string_view kNames[] = {
#include "vask/src/preprocess/rewrite/tld_table.inc"
};

constexpr bool sorted_strictly() {
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (!(kNames[i - 1] < kNames[i])) return false;
  return true;
}
static_assert(sorted_strictly(), "tld_table.inc must be sorted by byte value without repeats");

constexpr size_t longest_name() {
  size_t n = 0;
  for (std::string_view s : kNames) n = std::max(n, s.size());
  return n;
}
// Upper-casing never shrinks a character to less than a quarter of its
// UTF-8 bytes, so a longer label cannot match and is not mapped at all.
constexpr size_t kMaxLabelBytes = 4 * longest_name();

std::string upper(std::string_view s) {
  // Every name is ASCII, so a label without a non-ASCII byte needs no
  // Unicode case mapping.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return base::ascii_upper(s);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

bool is_tld(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  const std::string key = upper(label);
  return std::binary_search(std::begin(kNames), std::end(kNames), std::string_view(key));
}

size_t count() { return std::size(kNames); }

}  // namespace vask::preprocess::rewrite::tlds
