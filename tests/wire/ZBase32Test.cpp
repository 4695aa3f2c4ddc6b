/*
 * Tests z-base-32 against fixed pairs in both directions, against text the decoder must refuse,
 * and by round trips of random data.
 */
#include <gtest/gtest.h>

#include <VeskKit/SecureRandom.hpp>
#include <VeskKit/ZBase32.hpp>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(ZBase32, KnownEncodings) {
  struct Case {
    Bytes input;
    std::string text;
  };
  // Bits are taken in fives from the top and the last group is filled with zeros: 0xff splits into
  // 11111 and 111, which becomes 11100, giving "9" and "h".
  const std::vector<Case> cases = {
      {{}, ""},
      {{'a', 'b', 'c'}, "cftgg"},
      {{0x00}, "yy"},
      {{0xff}, "9h"},
      {Bytes(10, 0x00), std::string(16, 'y')},
      {Bytes(5, 0xff), "99999999"},
      {{0xf0, 0xbf, 0xc7}, "6n9hq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ZBase32::encode(c.input), c.text);
    EXPECT_EQ(ZBase32::decode(c.text), c.input);
  }
}

TEST(ZBase32, DecodeRefusesForeignCharactersAndNonZeroLeftoverBits) {
  struct Case {
    std::string text;
    std::optional<Bytes> result;
  };
  // Leftover bits must be zero: "yb" holds 8 data bits and then 01, so it is refused. A lone "y"
  // has no whole byte and yields empty bytes, which differs from nullopt.
  const std::vector<Case> cases = {
      {"yy", Bytes{0x00}},
      {"y", Bytes{}},
      {"yyyyy", Bytes{0x00, 0x00, 0x00}},
      {"yb", std::nullopt},
      {"CFTGG", std::nullopt},
      {"cftgG", std::nullopt},
      {"cftgg=", std::nullopt},
      {"cf gg", std::nullopt},
      {"0", std::nullopt},
      {"l", std::nullopt},
      {"v", std::nullopt},
      {"2", std::nullopt},
      {std::string("y\0y", 3), std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ZBase32::decode(c.text), c.result);
  }
}

TEST(ZBase32, DecodingTheEncodingGivesTheBytesBack) {
  for (std::size_t n = 0; n < 64; ++n) {
    Bytes data = secureRandomBytes(n);
    std::string text = ZBase32::encode(data);
    // Rounds 8n / 5 up: one byte takes 12 / 5 = 2 characters, ten bytes take 84 / 5 = 16.
    EXPECT_EQ(text.size(), (8 * n + 4) / 5);
    EXPECT_EQ(ZBase32::decode(text), data);
  }
}

}  // namespace
}  // namespace vesk
