/*
 * Turns one run of digits into spoken digit groups. phones() strips an optional "+", takes the
 * leading digits and requires the rest to be a valid suffix; then the country code or, without
 * "+", the language and the digit count choose the group sizes. uk() and de() work out the sizes
 * for numbers with or without a leading 0, and group() does the writing for all branches. Whatever
 * fits no rule yields none.
 */
#include "vask/src/preprocess/rewrite/phones.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "vask/src/preprocess/rewrite/word_parts.h"

namespace vask::preprocess::rewrite::phones {

namespace {

// Country codes after "+" besides 1 and 7, which are told by their first
// digit alone.
constexpr std::string_view kTwoDigitCodes[] = {
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
    "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
    "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};
constexpr std::string_view kThreeDigitCodes[] = {
    "211", "212", "213", "216", "218", "220", "221", "222", "223", "224", "225", "226", "227",
    "228", "229", "230", "231", "232", "233", "234", "235", "236", "237", "238", "239", "240",
    "241", "242", "243", "244", "245", "248", "249", "250", "251", "252", "253", "254", "255",
    "256", "257", "258", "260", "261", "262", "263", "264", "265", "267", "268", "269", "291",
    "297", "298", "350", "351", "352", "353", "354", "355", "356", "357", "358", "359", "370",
    "371", "372", "374", "375", "376", "377", "378", "379", "380", "381", "382", "383", "385",
    "386", "387", "389", "420", "421", "423", "500", "501", "502", "503", "504", "505", "506",
    "507", "509", "591", "592", "593", "594", "595", "597", "598", "599", "670", "673", "674",
    "675", "676", "677", "678", "679", "680", "682", "683", "685", "686", "687", "688", "689",
    "691", "692", "850", "852", "853", "855", "856", "880", "886", "960", "961", "962", "963",
    "964", "965", "966", "967", "968", "970", "971", "972", "973", "974", "975", "976", "977",
    "992", "993", "994", "995", "996", "998"};
// Adding or dropping a code fails the build until these counts change too.
static_assert(std::size(kTwoDigitCodes) == 44 && std::size(kThreeDigitCodes) == 149);

bool listed(std::span<const std::string_view> codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The country code at the start of `digits`, or none.
std::optional<std::string_view> country_code(std::string_view digits) {
  // Reads digits[0] unchecked, so digits must not be empty; phones() passes at least six.
  if (digits[0] == '1' || digits[0] == '7') return digits.substr(0, 1);
  // No listed three-digit code begins with a listed two-digit one, so at most one of the two lists
  // can match.
  if (listed(kTwoDigitCodes, digits.substr(0, 2))) return digits.substr(0, 2);
  if (listed(kThreeDigitCodes, digits.substr(0, 3))) return digits.substr(0, 3);
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string group(std::string_view digits, std::span<const size_t> sizes, size_t default_size,
                  bool dashed, Lang lang) {
  std::string out;
  // k is the index of the current group, in_group the number of digits already in it. Sizes {1, 3}
  // with a default of 2 cut 1203045 into 1, 203, 04 and 5.
  size_t k = 0, in_group = 0;
  for (char d : digits) {
    // The space waits for the next digit, so a full last group leaves none trailing.
    if (in_group == 0 && !out.empty()) out.push_back(' ');
    if (in_group > 0 && dashed) out.push_back('-');
    if (dashed && lang == Lang::kEn && d == '0') {
      out += "zero";
    } else {
      out.push_back(d);
    }
    ++in_group;
    if (in_group == (k < sizes.size() ? sizes[k] : default_size)) {
      in_group = 0;
      ++k;
    }
  }
  return out;
}

std::string uk(std::string_view digits, Lang lang) {
  const size_t z = digits.starts_with('0') ? 1 : 0;
  // The size test keeps digits[z] in range for an empty string or a lone "0".
  const bool london = digits.size() > z && digits[z] == '2';
  // With the trunk digit, 02012345678 gets the sizes 3, 4, 4 and 07700900123 gets 4, 3, 4.
  const std::array<size_t, 3> sizes =
      london ? std::array<size_t, 3>{2 + z, 4, 4} : std::array<size_t, 3>{3 + z, 3, 4};
  return group(digits, sizes, 4, true, lang);
}

std::string de(std::string_view digits, Lang lang) {
  const size_t z = digits.starts_with('0') ? 1 : 0;
  // Fewer than two digits after the trunk give an empty prefix, which ends up in the three-digit
  // case below.
  const std::string_view prefix = digits.size() >= z + 2 ? digits.substr(z, 2) : "";
  if (prefix == "15" || prefix == "16" || prefix == "17") {
    // 01701234567 is cut into 017, 0, 1, 23, 45 and 67.
    const size_t sizes[] = {2 + z, 1, 1};
    return group(digits, sizes, 2, true, lang);
  }
  // In 0891234567 the prefix 89 is not one of the short ones, so the first group is 0891.
  const size_t sizes[] = {(prefix == "30" || prefix == "40" || prefix == "69" ? 2 : 3) + z};
  return group(digits, sizes, 2, true, lang);
}

std::optional<std::string> phones(std::string_view word, Lang lang) {
  const bool plus = word.starts_with('+');
  if (plus) word.remove_prefix(1);
  size_t n = 0;
  while (n < word.size() && is_digit(word[n])) ++n;
  const std::string_view digits = word.substr(0, n);
  const auto tail = suffix(word.substr(n));
  if (digits.empty() || !tail) return std::nullopt;

  std::string grouped;
  if (plus) {
    // The count includes the country code, so even after a three-digit code at least three
    // national digits remain.
    if (digits.size() < 6) return std::nullopt;
    const auto code = country_code(digits);
    if (!code) return std::nullopt;
    const std::string_view national = digits.substr(code->size());
    if (*code == "1") {
      const size_t sizes[] = {3, 3, 4};
      grouped = group(national, sizes, 3, true, lang);
    } else if (*code == "33" || *code == "351") {
      const size_t sizes[] = {3, 3, 3};
      grouped = group(national, sizes, 3, true, lang);
    } else if (*code == "44") {
      grouped = uk(national, lang);
    } else if (*code == "49") {
      grouped = de(national, lang);
    } else {
      // An odd count puts the single digit first so that the rest pairs up: 612345678 gives 6, 12,
      // 34, 56 and 78.
      const size_t sizes[] = {national.size() % 2 == 1 ? size_t{1} : size_t{2}};
      // French writes these pairs without dashes, while the branches above stay dashed in French
      // too.
      grouped = group(national, sizes, 2, lang != Lang::kFr, lang);
    }
    return std::string(lang.special_chars().plus) + " " + std::string(*code) + " " + grouped +
           std::string(*tail);
  }

  if (digits[0] != '0') return std::nullopt;
  // The digit count decides together with the language: 0612345678 has ten digits, which French
  // accepts and English does not. Spanish and Portuguese have no branch and get none.
  if (lang == Lang::kEn && digits.size() == 11) {
    grouped = uk(digits, lang);
  } else if (lang == Lang::kFr && digits.size() == 10) {
    // With no sizes listed, each group takes the default of two, which makes five pairs.
    grouped = group(digits, {}, 2, false, lang);
  } else if (lang == Lang::kDe && (digits.size() == 10 || digits.size() == 11)) {
    grouped = de(digits, lang);
  } else {
    return std::nullopt;
  }
  return grouped + std::string(*tail);
}

}  // namespace vask::preprocess::rewrite::phones
