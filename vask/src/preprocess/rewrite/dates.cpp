#include "vask/src/preprocess/rewrite/dates.h"

namespace vask::preprocess::rewrite::dates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of ASCII digits at `pos`.
size_t digit_run(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && is_digit(s[end])) ++end;
  return end - pos;
}

}  // namespace

std::optional<std::string> dates(std::string_view word) {
  // First part: one or two digits, then '/'.
  const size_t first_run = digit_run(word, 0);
  if (first_run == 0) return std::nullopt;
  const std::string_view first = word.substr(0, first_run == 1 ? 1 : 2);
  size_t pos = first.size();
  if (pos >= word.size() || word[pos] != '/') return std::nullopt;
  ++pos;

  // Second part: one or two digits.
  const size_t second_run = digit_run(word, pos);
  if (second_run == 0) return std::nullopt;
  const std::string_view second = word.substr(pos, second_run == 1 ? 1 : 2);
  pos += second.size();

  // The year: '/' and at least two digits, of which up to four are taken.
  std::string_view year;
  if (pos < word.size() && word[pos] == '/') {
    const size_t year_run = digit_run(word, pos + 1);
    if (year_run >= 2) {
      year = word.substr(pos + 1, year_run < 4 ? year_run : 4);
      pos += 1 + year.size();
    }
  }

  const std::string_view tail = word.substr(pos);
  if (!split_suffix(tail).body.empty()) return std::nullopt;

  std::string out(first);
  out += '-';
  out += second;
  if (!year.empty()) {
    out += ' ';
    out += year;
  }
  out += tail;
  return out;
}

}  // namespace vask::preprocess::rewrite::dates
