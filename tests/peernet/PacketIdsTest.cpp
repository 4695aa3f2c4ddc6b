// What the endpoint reads from any datagram before a connection takes it, and
// how it answers strangers: every datagram from anyone passes through here, so
// none may stop the process, and no reply may outgrow what provoked it.

#include <gtest/gtest.h>

#include <PeerNet/detail/QuicPackets.hpp>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

using namespace peernet::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes shortHeader(std::size_t size, std::uint8_t cidByte) {
  Bytes p(size, 0x5a);
  p[0] = 0x40;  // short header, fixed bit set
  for (std::size_t i = 1; i <= kCidLength && i < size; ++i) p[i] = cidByte;
  return p;
}

// A long-header Initial-like packet: version, then length-prefixed ids.
Bytes longHeader(std::uint32_t version, const Bytes& dcid, const Bytes& scid, std::size_t size) {
  Bytes p{0xc0};
  for (int i = 3; i >= 0; --i) p.push_back(std::uint8_t(version >> (8 * i)));
  p.push_back(std::uint8_t(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(std::uint8_t(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  if (p.size() < size) p.resize(size, 0);
  return p;
}

}  // namespace

TEST(PacketIdsTest, ReadsTheIdsOfEitherHeaderAndRefusesWhatHasNone) {
  EXPECT_FALSE(decodePacketIds({}));  // an empty datagram: ngtcp2 would assert on it
  EXPECT_FALSE(decodePacketIds(shortHeader(kCidLength, 0x11)));  // too short for an id

  auto s = shortHeader(100, 0x11);
  auto ids = decodePacketIds(s);
  ASSERT_TRUE(ids);
  EXPECT_FALSE(ids->longHeader);
  EXPECT_EQ(ids->dcid, std::string(kCidLength, '\x11'));

  Bytes dcid(8, 0x22), scid(kCidLength, 0x33);
  auto l = longHeader(0x00000001, dcid, scid, 1200);
  ids = decodePacketIds(l);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->longHeader);
  EXPECT_FALSE(ids->needsVersionNegotiation);
  EXPECT_EQ(ids->dcid, std::string(8, '\x22'));
  EXPECT_EQ(ids->scid, scid);
}

TEST(PacketIdsTest, AnUnknownVersionIsAnsweredWithTheIdsSwapped) {
  Bytes dcid(8, 0x22), scid(5, 0x33);
  auto packet = longHeader(0x1a2a3a4a, dcid, scid, 1200);
  auto ids = decodePacketIds(packet);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(ids->needsVersionNegotiation);
  auto reply = versionNegotiation(*ids);
  ASSERT_GE(reply.size(), 1u + 4 + 1 + scid.size() + 1 + dcid.size() + 4);
  EXPECT_TRUE(reply[0] & 0x80);
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), Bytes(4, 0));  // version 0
  // Its destination is the sender's source id, and the other way round.
  EXPECT_EQ(reply[5], scid.size());
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 6 + 5), scid);
  EXPECT_EQ(reply[11], dcid.size());
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 12 + 8), dcid);
}

TEST(PacketIdsTest, AStatelessResetIsAlwaysSmallerThanItsPacket) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  // Too short to answer without a risk of two endpoints resetting each other.
  EXPECT_TRUE(statelessReset(secret, shortHeader(1 + kCidLength + 23, 0x11)).empty());
  for (std::size_t size : {1 + kCidLength + 24, std::size_t(60), std::size_t(1200)}) {
    auto packet = shortHeader(size, 0x11);
    auto reset = statelessReset(secret, packet);
    ASSERT_FALSE(reset.empty()) << size;
    EXPECT_LT(reset.size(), size);
    EXPECT_FALSE(reset[0] & 0x80);  // it looks like any short-header packet
    // The same connection id always gets the same token (its last 16 bytes).
    auto again = statelessReset(secret, packet);
    EXPECT_EQ(Bytes(reset.end() - 16, reset.end()), Bytes(again.end() - 16, again.end()));
  }
}
