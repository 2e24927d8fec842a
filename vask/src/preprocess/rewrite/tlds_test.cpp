#include "vask/src/preprocess/rewrite/tlds.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite::tlds {
namespace {

TEST(Tlds, ListedNamesInAnyCase) {
  for (const char* label : {"com", "Com", "COM", "uk", "io", "it", "de", "org", "arpa",
                            "zuerich", "aaa", "zw", "xn--p1ai", "XN--P1AI"})
    EXPECT_TRUE(is_tld(label)) << label;
}

TEST(Tlds, OtherLabelsAreNot) {
  for (const char* label : {"", "test", "example", "local", "onion", "localhost", "c", "comm",
                            "co.uk", "\u0440\u0444" /* the Unicode form of xn--p1ai */, "14"})
    EXPECT_FALSE(is_tld(label)) << label;
}

TEST(Tlds, FullUnicodeUpperCase) {
  // Dotless i upper-cases to I and long s to S, so these spell INFO and SHOP.
  EXPECT_TRUE(is_tld("\u0131nfo"));
  EXPECT_TRUE(is_tld("\u017Fhop"));
  EXPECT_FALSE(is_tld(std::string(200, 'a')));
}

TEST(Tlds, WholeList) { EXPECT_EQ(count(), 1438u); }

}  // namespace
}  // namespace vask::preprocess::rewrite::tlds
