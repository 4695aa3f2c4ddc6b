/*
 * Checks the framing of TURN channel data both ways: hand-written datagrams go through the parser,
 * and a wrapped payload must parse back to itself. The limits of channel and length are tried from
 * both sides.
 */
#include <gtest/gtest.h>

#include <PeerNet/detail/ChannelData.hpp>

namespace peernet::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ChannelDataTest, ParsesOnlyExactOrPaddedLengthsOnBindableChannels) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::uint16_t> channel;
    Bytes payload;
  };
  // Two payload bytes make 6 with the header and 8 when padded to a multiple of four; 7 and 9 are
  // refused. The QUIC packet's 0x4712 is a valid channel, and only its length, 0x3456 or 13398
  // against 4 bytes present, gives it away.
  const Case cases[] = {
      {"exact", {0x40, 0x00, 0x00, 0x02, 9, 8}, 0x4000, {9, 8}},
      {"padded", {0x4F, 0xFF, 0x00, 0x02, 9, 8, 0, 0}, 0x4FFF, {9, 8}},
      {"empty payload", {0x41, 0x23, 0x00, 0x00}, 0x4123, {}},
      {"too short for a header", {0x40, 0x00, 0x00}, std::nullopt, {}},
      {"length beyond the datagram", {0x40, 0x00, 0x00, 0x03, 1, 2}, std::nullopt, {}},
      {"padding cut short", {0x40, 0x00, 0x00, 0x02, 9, 8, 0}, std::nullopt, {}},
      {"more than the padding", {0x40, 0x00, 0x00, 0x02, 9, 8, 0, 0, 0}, std::nullopt, {}},
      {"below the channels", {0x3F, 0xFF, 0x00, 0x00}, std::nullopt, {}},
      {"above the channels", {0x50, 0x00, 0x00, 0x00}, std::nullopt, {}},
      {"a QUIC short header", {0x47, 0x12, 0x34, 0x56, 1, 2, 3, 4}, std::nullopt, {}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto view = parseChannelData(k.datagram);
    ASSERT_EQ(view.has_value(), k.channel.has_value());
    // Both are empty here, so there is nothing to compare.
    if (!view) continue;
    EXPECT_EQ(view->channel, *k.channel);
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), k.payload);
  }
}

TEST(ChannelDataTest, WrapsWhatParses) {
  Bytes payload(1500, 0xAB);
  auto datagram = wrapChannelData(0x4321, payload);
  // 4 bytes of header and 1500 of payload, which needs no padding.
  ASSERT_EQ(datagram.size(), 1504u);
  auto view = parseChannelData(datagram);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->channel, 0x4321);
  EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), payload);
  EXPECT_THROW(channelDataHeader(0x3FFF, 1), std::invalid_argument);
  EXPECT_THROW(channelDataHeader(0x5000, 1), std::invalid_argument);
  // One more than the 16-bit length field can hold.
  EXPECT_THROW(channelDataHeader(0x4000, 0x10000), std::invalid_argument);
}

}  // namespace
}  // namespace peernet::detail
