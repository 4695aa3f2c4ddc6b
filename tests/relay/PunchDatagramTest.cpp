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
// implementation on the way checks it, whose first byte our receiving
// thread drops; each with a transaction id of its own.
TEST(PunchDatagramTest, IsAFingerprintedBindingIndicationNeverTakenForQuic) {
  auto a = detail::punchDatagram();
  auto b = detail::punchDatagram();
  ASSERT_GE(a.size(), 20u);
  EXPECT_LE(a[0], detail::Receiver::kLastStunFirstByte);
  EXPECT_EQ(a[0] & 0x40, 0);  // no QUIC fixed bit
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
