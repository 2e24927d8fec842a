/*
 * Checks digests against known bytes and the shape of generated UUIDs.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <regex>

namespace platform {
namespace {

TEST(Digest, Sha256OfKnownTexts) {
  const Sha256Digest empty = sha256("");
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
  const Sha256Digest key = sha256("Arvelle|abc");
  EXPECT_EQ(key[0], 0xc6);
  EXPECT_EQ(key[1], 0x85);
  EXPECT_EQ(key[31], 0x42);
}

TEST(Digest, UuidsAreUpperCaseAndFresh) {
  const std::string a = newUuidString(), b = newUuidString();
  // The third group starts with 4, the version of a random UUID, and the fourth with 8, 9, A or B,
  // its variant.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace platform
