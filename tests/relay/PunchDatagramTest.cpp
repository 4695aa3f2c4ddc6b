// What the accepting side sends to open its NAT, and when.

#include <gtest/gtest.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <PeerNet/detail/Punch.hpp>
#include <PeerNet/detail/Receiver.hpp>

namespace peernet::test {
namespace {

using namespace std::chrono_literals;

// A well-formed Binding indication with a correct FINGERPRINT, as any STUN
// implementation on the way checks it, which our receiving thread drops;
// each with a transaction id of its own.
TEST(PunchDatagramTest, IsAFingerprintedBindingIndicationTheReceiverDrops) {
  auto a = detail::punchDatagram();
  auto b = detail::punchDatagram();
  ASSERT_GE(a.size(), 20u);
  EXPECT_TRUE(detail::Receiver::isStun(a));
  StunAgent agent{};
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  STUN_AGENT_USAGE_USE_FINGERPRINT);
  StunMessage msg{};
  ASSERT_EQ(stun_agent_validate(&agent, &msg, a.data(), a.size(), nullptr, nullptr),
            STUN_VALIDATION_SUCCESS);
  EXPECT_EQ(stun_message_get_class(&msg), STUN_INDICATION);
  EXPECT_EQ(stun_message_get_method(&msg), STUN_BINDING);
  EXPECT_TRUE(stun_message_has_attribute(&msg, STUN_ATTRIBUTE_FINGERPRINT));
  // A flipped bit fails the fingerprint.
  a[a.size() - 1] ^= 1;
  EXPECT_NE(stun_agent_validate(&agent, &msg, a.data(), a.size(), nullptr, nullptr),
            STUN_VALIDATION_SUCCESS);
  EXPECT_FALSE(std::equal(a.begin() + 8, a.begin() + 20, b.begin() + 8));
}

// What ngtcp2 sends with the fixed bit greased away, or any datagram whose
// length does not add up, is no STUN.
TEST(PunchDatagramTest, OnlyAWholeStunHeaderIsTakenForStun) {
  std::vector<std::uint8_t> stun{0x00, 0x11, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4,
                                 5,    6,    7,    8,    9,    10,   11,   12,   0, 0, 0, 0};
  EXPECT_TRUE(detail::Receiver::isStun(stun));
  auto greased = stun;
  greased[4] = 0x22;  // a short header without the fixed bit: no cookie there
  auto longer = stun;
  longer.push_back(0);
  auto shorter = stun;
  shorter.resize(20);
  auto odd = stun;
  odd[3] = 5;
  odd.push_back(0);
  auto quic = stun;
  quic[0] = 0x40;
  for (const auto* d : {&greased, &longer, &shorter, &odd, &quic})
    EXPECT_FALSE(detail::Receiver::isStun(*d));
}

TEST(PunchDatagramTest, GapsDoubleUpToTheLongest) {
  detail::PunchSchedule s;
  s.firstGap = 250ms;
  s.longestGap = 3s;
  const std::pair<std::size_t, std::chrono::milliseconds> cases[] = {
      {0, 250ms}, {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {4, 3s}, {5, 3s}, {1000, 3s}};
  for (auto [round, gap] : cases) EXPECT_EQ(s.gapBefore(round), gap) << round;
}

}  // namespace
}  // namespace peernet::test
