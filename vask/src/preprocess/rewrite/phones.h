// Phone numbers (flag kPhones): a telephone number written as one run of
// digits, international ("+" and a country code) or national (trunk "0", en,
// fr and de only), spoken in the digit groups of its country.
//
//   phones("+15551234567", Lang::kEn);  // "plus 1 5-5-5 1-2-3 4-5-6-7"
//   phones("07700900123", Lang::kEn);   // "zero-7-7-zero zero-9-zero zero-1-2-3"
//   phones("0612345678", Lang::kFr);    // "06 12 34 56 78"
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::phones {

// The word pass (contract in pass.h). Only suffix marks may follow the
// digits; "555-1234" and "+1-555-123-4567" give none.
std::optional<std::string> phones(std::string_view word, Lang lang);

// `digits` (ASCII digits) in groups: the k-th group holds sizes[k] digits, or
// `default_size` beyond the list; a short last group ends the text. With
// `dashed` the digits of a group are joined by "-" (and in en a 0 is read
// "zero"), otherwise written together; groups are joined by single spaces.
// REQUIRES: default_size >= 1.
std::string group(std::string_view digits, std::span<const size_t> sizes, size_t default_size,
                  bool dashed, Lang lang);

// A UK number, with or without its trunk "0": (2, 4, 4) after a leading 2,
// else (3, 3, 4), the trunk joining the first group; dashed.
std::string uk(std::string_view digits, Lang lang);

// A German number, with or without its trunk "0": the area or mobile prefix
// as the first group (three digits; two for 30, 40, 69; 15x, 16x, 17x as two
// then two single digits), the trunk joining it, then pairs; dashed.
std::string de(std::string_view digits, Lang lang);

}  // namespace vask::preprocess::rewrite::phones
