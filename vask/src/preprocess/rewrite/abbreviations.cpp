/*
 * Expands English abbreviations and ranks by exact lookup in a constant table. One function
 * handles a single word; the other looks at two words together, because "Col" without a dot has no
 * entry and is read only after "Lt". Both return nothing when they do not apply, which includes
 * every language but English.
 */
#include "vask/src/preprocess/rewrite/abbreviations.h"

#include <iterator>

namespace vask::preprocess::rewrite::abbreviations {

namespace {

struct Entry {
  std::string_view key;
  std::string_view expansion;
};

// Keys match with case and with their dot, so "Jan" stays as it is while "Jan." expands. A form
// that may appear without the dot needs its own row, as "Lt" and "Sgt" have.
constexpr Entry kTable[] = {
    {"Lt", "Lieutenant"},
    {"Lt.", "Lieutenant"},
    {"Col.", "Colonel"},
    {"Sgt.", "Sergeant"},
    {"Sgt", "Sergeant"},
    {"Capt.", "Captain"},
    {"Cpl.", "Corporal"},
    {"Gen.", "General"},
    {"Adm.", "Admiral"},
    {"Sen.", "Senator"},
    {"Sens.", "Senators"},
    {"Rep.", "Representative"},
    {"Reps.", "Representatives"},
    {"Gov.", "Governor"},
    {"Pres.", "President"},
    {"Det.", "Detective"},
    {"Insp.", "Inspector"},
    {"Supt.", "Superintendent"},
    {"Ft.", "Fort"},
    {"Mt.", "Mount"},
    {"Jan.", "January"},
    {"Feb.", "February"},
    {"Mar.", "March"},
    {"Apr.", "April"},
    {"Jun.", "June"},
    {"Jul.", "July"},
    {"Aug.", "August"},
    {"Sep.", "September"},
    {"Sept.", "September"},
    {"Oct.", "October"},
    {"Nov.", "November"},
    {"Dec.", "December"},
    {"Mon.", "Monday"},
    {"Tue.", "Tuesday"},
    {"Tues.", "Tuesday"},
    {"Wed.", "Wednesday"},
    {"Thu.", "Thursday"},
    {"Thur.", "Thursday"},
    {"Thurs.", "Thursday"},
    {"Fri.", "Friday"},
    {"Sat.", "Saturday"},
    {"Sun.", "Sunday"},
    {"vol.", "volume"},
    {"Vol.", "Volume"},
    {"ed.", "edition"},
    {"approx.", "approximately"},
    {"Approx.", "Approximately"},
    {"dept.", "department"},
    {"Dept.", "Department"},
    {"vs.", "versus"},
    {"w/", "with"},
    {"W/", "With"},
    {"w/o", "without"},
    {"W/o", "Without"},
};
// Adding or removing a row means changing this count too.
static_assert(std::size(kTable) == 54);

// The returned view points at a string literal, so it outlives the key.
std::optional<std::string_view> expansion(std::string_view key) {
  for (const Entry& e : kTable)
    if (e.key == key) return e.expansion;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> abbreviations(std::string_view word, Lang lang) {
  if (lang != Lang::kEn) return std::nullopt;
  const SplitWord split = split_suffix(word);
  std::string key(split.body);
  std::string_view marks = split.marks;
  // One dot moves from the marks to the key and is used up by a match: body "Sept" with marks ".,"
  // looks up "Sept." and gives "September,".
  if (marks.starts_with('.')) {
    key.push_back('.');
    marks.remove_prefix(1);
  }
  const auto found = expansion(key);
  if (!found) return std::nullopt;
  return std::string(*found) + std::string(marks);
}

std::optional<Joined> ranks(std::span<const std::string_view> words, Lang lang) {
  // The size test guards the access to words[1] below.
  if (words.size() < 2 || lang != Lang::kEn) return std::nullopt;
  const SplitWord second = split_suffix(words[1]);
  // The first word must be a bare "Lt"; marks are accepted only after "Col" and are kept.
  if (words[0] != "Lt" || second.body != "Col") return std::nullopt;
  return Joined{"Lieutenant Colonel" + std::string(second.marks), 2};
}

}  // namespace vask::preprocess::rewrite::abbreviations
