/*
 * Checks the text form of identifiers, what parsing refuses, and the fixed bits of random ones.
 */
#include <gtest/gtest.h>

#include <VeskKit/Uuid.hpp>

namespace vesk {
namespace {

TEST(Uuid, TextFormIsUpperCaseAndParsingTakesEitherCase) {
  auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse(id->toString()), id);
}

TEST(Uuid, RejectsMalformedText) {
  // The braced text has 36 characters like a valid one, so checking the length alone would let it
  // through.
  for (const char* text :
       {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E}"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
  auto a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  // The high half of octet 6 holds the version, and the top two bits of octet 8 are binary 10, the
  // standard variant: 0x93 >> 6 is 2.
  EXPECT_EQ(a.octets()[6] >> 4, 4);
  EXPECT_EQ(a.octets()[8] >> 6, 2);
}

}  // namespace
}  // namespace vesk
