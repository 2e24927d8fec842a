/*
 * Checks the list's eviction order, key matching, removal and copying. Most tests fill it through
 * insert and compare keys(), which runs from least to most recently used, so one comparison covers
 * both content and order.
 */
#include "vask/src/synth/recent.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vask::synth {
namespace {

using Keys = std::vector<std::pair<std::string, bool>>;

std::string name(int i) {
  std::string n = "v";
  n += std::to_string(i);
  return n;
}

// Keys v0 .. v{n-1}, unguided, inserted in order; value i for key i.
Recent<int> filled(int n) {
  Recent<int> r;
  for (int i = 0; i < n; ++i) r.insert(name(i), false, i);
  return r;
}

Keys unguided(std::initializer_list<int> ids) {
  Keys k;
  for (int i : ids) k.emplace_back(name(i), false);
  return k;
}

// v0 to v15 fill the 16 places; inserting v16 then drops v0 from the front.
TEST(Recent, SeventeenthKeyEvictsTheLeastRecentlyUsed) {
  Recent<int> r = filled(17);
  EXPECT_EQ(r.size(), 16u);
  EXPECT_EQ(r.keys(), unguided({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_FALSE(r.get(name(0), false).has_value());
}

// Reading v0 moves it behind v15, which leaves v1 at the front for the next eviction.
TEST(Recent, AHitMakesItsEntryTheMostRecentlyUsed) {
  Recent<int> r = filled(16);
  EXPECT_EQ(r.get(name(0), false), 0);
  r.insert(name(16), false, 16);  // evicts v1, not v0
  EXPECT_EQ(r.keys(), unguided({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 16}));
}

TEST(Recent, ReinsertingAKeyReplacesOnlyItsOwnEntry) {
  Recent<int> r = filled(16);
  // The old v3 is erased before the capacity check, leaving 15 entries, so no other key is
  // evicted.
  r.insert(name(3), false, 300);
  EXPECT_EQ(r.size(), 16u);
  EXPECT_EQ(r.keys(), unguided({0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 3}));
  EXPECT_EQ(r.get(name(3), false), 300);
}

TEST(Recent, KeysCompareExactlyAndMissesChangeNothing) {
  Recent<int> r;
  r.insert("Arvelle", false, 1);
  r.insert("Arvelle", true, 2);
  r.insert("Tovin", false, 3);
  // The three lookups below miss by letter case, by a trailing space and by the guided flag; none
  // may reorder the list.
  const Keys before = r.keys();
  EXPECT_FALSE(r.get("arvelle", false).has_value());
  EXPECT_FALSE(r.get("Arvelle ", false).has_value());
  EXPECT_FALSE(r.get("Tovin", true).has_value());
  EXPECT_EQ(r.keys(), before);

  // Guided and unguided entries are independent.
  EXPECT_EQ(r.get("Arvelle", false), 1);
  EXPECT_EQ(r.keys(), (Keys{{"Arvelle", true}, {"Tovin", false}, {"Arvelle", false}}));
  EXPECT_EQ(r.get("Arvelle", true), 2);
}

TEST(Recent, ForgetDropsBothGuidanceEntriesOfOneName) {
  Recent<int> r;
  r.insert("A", false, 1);
  r.insert("B", true, 2);
  r.insert("A", true, 3);
  r.insert("C", false, 4);
  r.forget("A");
  EXPECT_EQ(r.keys(), (Keys{{"B", true}, {"C", false}}));
  r.forget("nobody");
  EXPECT_EQ(r.size(), 2u);
  r.clear();
  EXPECT_EQ(r.size(), 0u);
}

// get returns its value by copy, so growing that copy must leave the cached vector at two
// elements.
TEST(Recent, TheCopyHandedOutIsNotTheCachedValue) {
  Recent<std::vector<int>> r;
  r.insert("A", false, {1, 2});
  std::vector<int> copy = *r.get("A", false);
  copy.push_back(3);
  EXPECT_EQ(*r.get("A", false), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vask::synth
