// Times (flag kTimes): a clock time written as one word, in the form of its
// language. es and pt have none.
//
//   times("10:30pm", Lang::kEn);  // "10-30 PM"
//   times("09:05", Lang::kEn);    // "9-05"
//   times("9H05", Lang::kFr);     // "9h05"
//   times("08:00.", Lang::kDe);   // "8 Uhr."
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::times {

// A time split into its parts; every view is a slice of the parsed text.
struct TimeParts {
  std::string_view hours;    // 1 or 2 digits, a leading "0" of two dropped ("09" -> "9")
  std::string_view minutes;  // 2 to 4 digits
  char separator = 0;        // the character between them
  std::string_view rest;     // everything after the minutes
};

// Splits `text` into hours (the first one or two digits), one character of
// `separators`, and minutes (at least two digits, of which the first four are
// taken). None when the text does not start that way; hours and minutes have
// no range limit ("99:99" is a time).
std::optional<TimeParts> parse(std::string_view text, std::string_view separators);

// The word pass (contract in pass.h).
//   en: "H:MM" or "H.MM" with a day-half marker AM/PM/am/pm -> "H-MM" or
//       "H-MM PM"; minutes "00" leave the hours alone ("10 AM").
//   fr: "9:05", "9h05" or "9H05" -> "9h05"; minutes "00" stay.
//   de: "H:MM" or "H.MM" -> "H Uhr MM", minutes "00" -> "H Uhr".
// Only suffix marks may follow; they are kept.
std::optional<std::string> times(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::times
