/*
 * Rewrites a clock time held in one word into a form that can be read aloud. The text is first cut
 * into hours, separator, minutes and rest; the branch of the language then joins these again with
 * its own connecting text. The parts are views into the word, so it must outlive them, while the
 * result is a new string.
 */
#include "vask/src/preprocess/rewrite/times.h"

#include <algorithm>

#include "vask/src/preprocess/rewrite/word_parts.h"

namespace vask::preprocess::rewrite::times {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t digit_run(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return n;
}

// Clearing bit 0x20 upper-cases an ASCII letter, so "pm" gives 'P'; the second letter is M in
// every marker the caller passes.
std::string upper_marker(std::string_view m) {
  return {static_cast<char>(m[0] & ~0x20), 'M'};
}

}  // namespace

std::optional<TimeParts> parse(std::string_view text, std::string_view separators) {
  const size_t run = digit_run(text);
  if (run == 0) return std::nullopt;
  TimeParts t;
  const size_t hour_len = run == 1 ? 1 : 2;
  t.hours = text.substr(0, hour_len);
  if (hour_len == 2 && t.hours[0] == '0') t.hours.remove_prefix(1);
  // A third digit lands here and fails as a separator: in "100:30" the character at index 2 is
  // '0'.
  if (hour_len >= text.size() || separators.find(text[hour_len]) == std::string_view::npos)
    return std::nullopt;
  t.separator = text[hour_len];
  const std::string_view after = text.substr(hour_len + 1);
  const size_t minutes = digit_run(after);
  if (minutes < 2) return std::nullopt;
  // A fifth digit stays in the rest, where the suffix test in times refuses it: "10:30456" leaves
  // "6".
  t.minutes = after.substr(0, std::min<size_t>(minutes, 4));
  t.rest = after.substr(t.minutes.size());
  return t;
}

std::optional<std::string> times(std::string_view word, Lang lang) {
  if (lang == Lang::kEn) {
    auto t = parse(word, ":.");
    if (!t) return std::nullopt;
    std::string_view marker;
    std::string_view rest = t->rest;
    for (std::string_view m : {"AM", "PM", "am", "pm"}) {
      if (rest.starts_with(m)) {
        marker = m;
        rest.remove_prefix(2);
        break;
      }
    }
    // A dot counts only with a marker: "10.30" gives none, "10.30am" gives "10-30 AM".
    if (!suffix(rest) || (t->separator == '.' && marker.empty())) return std::nullopt;
    std::string out(t->hours);
    if (t->minutes != "00") {
      out.push_back('-');
      out += t->minutes;
    }
    if (!marker.empty()) {
      out.push_back(' ');
      out += upper_marker(marker);
    }
    out += rest;
    return out;
  }
  if (lang == Lang::kFr) {
    auto t = parse(word, ":hH");
    if (!t || !suffix(t->rest)) return std::nullopt;
    return std::string(t->hours) + "h" + std::string(t->minutes) + std::string(t->rest);
  }
  if (lang == Lang::kDe) {
    auto t = parse(word, ":.");
    if (!t || !suffix(t->rest)) return std::nullopt;
    std::string out = std::string(t->hours) + " Uhr";
    if (t->minutes != "00") {
      out.push_back(' ');
      out += t->minutes;
    }
    return out + std::string(t->rest);
  }
  return std::nullopt;
}

}  // namespace vask::preprocess::rewrite::times
