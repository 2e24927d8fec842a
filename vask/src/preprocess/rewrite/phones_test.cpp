/*
 * Checks phones() on whole words in several languages, then group(), uk() and de() directly with
 * short, empty or trunkless digits. The expected strings are exact, so they fix the spaces, the
 * dashes, the language's word for "+" and the suffix marks carried over.
 */
#include "vask/src/preprocess/rewrite/phones.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite::phones {
namespace {

// The rows without an answer cover each ground for refusal: five digits after "+", the unlisted
// code 999, a national length or language without a rule, no leading 0, no digits at all, and
// characters after the digits that are not suffix marks.
TEST(Phones, Table) {
  struct Case {
    const char* word;
    Lang lang;
    std::optional<std::string> out;
  } cases[] = {
      {"+15551234567", Lang::kEn, "plus 1 5-5-5 1-2-3 4-5-6-7"},
      {"+15551234567.", Lang::kEn, "plus 1 5-5-5 1-2-3 4-5-6-7."},
      {"+447700900123", Lang::kEn, "plus 44 7-7-zero zero-9-zero zero-1-2-3"},
      {"+442012345678", Lang::kEn, "plus 44 2-zero 1-2-3-4 5-6-7-8"},
      {"07700900123", Lang::kEn, "zero-7-7-zero zero-9-zero zero-1-2-3"},
      {"02012345678", Lang::kEn, "zero-2-zero 1-2-3-4 5-6-7-8"},
      {"+4930123456", Lang::kDe, "Plus 49 3-0 1-2 3-4 5-6"},
      {"03012345678", Lang::kDe, "0-3-0 1-2 3-4 5-6 7-8"},
      {"01701234567", Lang::kDe, "0-1-7 0 1 2-3 4-5 6-7"},
      {"0891234567", Lang::kDe, "0-8-9-1 2-3 4-5 6-7"},
      {"+33612345678", Lang::kFr, "plus 33 6-1-2 3-4-5 6-7-8"},
      {"0612345678", Lang::kFr, "06 12 34 56 78"},
      {"+3161234567", Lang::kFr, "plus 31 61 23 45 67"},
      {"+3161234567", Lang::kEn, "plus 31 6-1 2-3 4-5 6-7"},
      {"+34612345678", Lang::kEs, "mas 34 6 1-2 3-4 5-6 7-8"},
      {"+351912345678", Lang::kPt, "mais 351 9-1-2 3-4-5 6-7-8"},
      {"+74951234567", Lang::kEn, "plus 7 4-9 5-1 2-3 4-5 6-7"},
      {"+8613812345678?", Lang::kEn, "plus 86 1 3-8 1-2 3-4 5-6 7-8?"},
      {"+12345", Lang::kEn, std::nullopt},
      {"+999123456", Lang::kEn, std::nullopt},
      {"0612345678", Lang::kEn, std::nullopt},
      {"612345678", Lang::kFr, std::nullopt},
      {"0612345678", Lang::kEs, std::nullopt},
      {"02012345678", Lang::kPt, std::nullopt},
      {"+1-555-123-4567", Lang::kEn, std::nullopt},
      {"555-1234", Lang::kEn, std::nullopt},
      {"+15551234567)", Lang::kEn, std::nullopt},
      {"+", Lang::kEn, std::nullopt},
      {"", Lang::kEn, std::nullopt},
      {"+abc", Lang::kEn, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phones(c.word, c.lang), c.out) << c.word << " in " << c.lang.code();
}

TEST(Phones, GroupsBySizesThenDefault) {
  const size_t sizes[] = {1, 3};
  EXPECT_EQ(group("1203045", sizes, 2, true, Lang::kEn), "1 2-zero-3 zero-4 5");
  // Outside English a dashed 0 stays a digit.
  EXPECT_EQ(group("1203045", sizes, 2, true, Lang::kDe), "1 2-0-3 0-4 5");
  // Undashed groups keep 0 as a digit even in English.
  EXPECT_EQ(group("1203045", sizes, 2, false, Lang::kEn), "1 203 04 5");
  EXPECT_EQ(group("", sizes, 2, true, Lang::kEn), "");
  // uk and de with and without the trunk digit.
  EXPECT_EQ(uk("2012345678", Lang::kEn), "2-zero 1-2-3-4 5-6-7-8");
  // Without the trunk the first group is 17 instead of 017.
  EXPECT_EQ(de("1701234567", Lang::kDe), "1-7 0 1 2-3 4-5 6-7");
  // 69 is a two-digit prefix, so with the trunk the first group has three digits.
  EXPECT_EQ(de("0691234", Lang::kDe), "0-6-9 1-2 3-4");
  // One digit after the trunk is too short for a prefix; the four-digit first group just ends
  // early.
  EXPECT_EQ(de("05", Lang::kDe), "0-5");
}

}  // namespace
}  // namespace vask::preprocess::rewrite::phones
