/*
 * Cuts trailing suffix marks off UTF-8 bytes and tests single code points against the same seven
 * marks, so both lists must change together.
 */
#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite {

bool is_suffix_mark(char32_t c) {
  return c == '!' || c == '?' || c == '.' || c == ':' || c == ',' || c == ';' || c == 0x2026;
}

SplitWord split_suffix(std::string_view word) {
  size_t end = word.size();
  while (end > 0) {
    const char c = word[end - 1];
    if (c == '!' || c == '?' || c == '.' || c == ':' || c == ',' || c == ';') {
      end -= 1;
    } else if (word.substr(0, end).ends_with("\u2026")) {
      // The mark is three bytes long in UTF-8.
      end -= 3;
    } else {
      break;
    }
  }
  return {word.substr(0, end), word.substr(end)};
}

}  // namespace vask::preprocess::rewrite
