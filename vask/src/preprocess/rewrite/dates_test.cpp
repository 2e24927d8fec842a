/*
 * Checks the date pass at two levels: the word function against a table of inputs, then the whole
 * normalize_text path. The second level covers what the word function cannot show, since it sees
 * neither flags nor a language.
 */
#include "vask/src/preprocess/rewrite/dates.h"

#include <gtest/gtest.h>

#include "vask/src/preprocess/normalize.h"

namespace vask::preprocess::rewrite::dates {
namespace {

TEST(Dates, Words) {
  struct Case {
    const char* in;
    const char* want;  // "-" for no answer
  };
  const Case cases[] = {
      {"12/25/2024", "12-25 2024"},
      {"12/25/2024!", "12-25 2024!"},
      {"1/2", "1-2"},
      {"3/4.", "3-4."},
      {"12/25/24", "12-25 24"},
      {"31/12/1999,", "31-12 1999,"},
      {"99/99/9999", "99-99 9999"},
      {"01/02/003\u2026", "01-02 003\u2026"},
      {"1/2/3", "-"},
      {"12/25/", "-"},
      {"1/2/20245", "-"},
      {"123/4", "-"},
      {"1/234", "-"},
      {"12-25-2024", "-"},
      {"/12/25", "-"},
      {"12/x", "-"},
      {"12/", "-"},
      {"12", "-"},
      {"1/2/2024x", "-"},
      {"1/2x", "-"},
      {"", "-"},
  };
  for (const Case& c : cases) {
    const auto got = dates(c.in);
    // None is turned into "-" so one string column covers both outcomes; an accepted date has
    // digits, so the two cannot be confused.
    EXPECT_EQ(got ? *got : "-", c.want) << c.in;
  }
}

// The pass is opt-in and the same in every rewriting language.
TEST(Dates, ThroughNormalizeText) {
  for (Lang l : {Lang::kEn, Lang::kFr, Lang::kDe, Lang::kEs, Lang::kPt})
    EXPECT_EQ(normalize_text("On 12/25/2024!", l, kDefaultRewrites | kDates),
              "On 12-25 2024!")
        << l.code();
  // The same text with the default flags alone must come back unchanged.
  EXPECT_EQ(normalize_text("On 12/25/2024!", Lang::kEn, kDefaultRewrites), "On 12/25/2024!");
  // The pass takes no language, so Italian text left alone despite kDates shows that the language
  // check happens outside it.
  EXPECT_EQ(normalize_text("On 12/25/2024!", Lang::kIt, kDefaultRewrites | kDates),
            "On 12/25/2024!");
}

}  // namespace
}  // namespace vask::preprocess::rewrite::dates
