// What the accepting side sends to open its NAT, and when.

#include <gtest/gtest.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <PeerNet/detail/Punch.hpp>
#include <PeerNet/detail/Receiver.hpp>
#include <initializer_list>
#include <string>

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

asio::ip::udp::endpoint ep(const char* text) {
  std::string t(text);
  auto colon = t.rfind(':');
  auto host = t.substr(0, colon);
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), std::uint16_t(std::stoi(t.substr(colon + 1)))};
}

std::vector<asio::ip::udp::endpoint> eps(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::udp::endpoint> out;
  for (auto* t : texts) out.push_back(ep(t));
  return out;
}

// Which addresses of a peer's node are tried and punched toward, in order.
TEST(PunchDatagramTest, CandidatesArePublicFirstThenPredictedThenLocal) {
  const auto relayed = eps({"198.51.100.3:49173", "127.0.0.1:3478"});
  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> known;
    std::size_t max;
    std::vector<asio::ip::udp::endpoint> want;
  };
  const Case cases[] = {
      // Behind a NAT that picked a port for the STUN server and keeps the
      // socket's port since: its public address with the LAN port too. The
      // relayed address is none.
      {"stale reflexive", eps({"192.168.2.2:47576", "198.51.100.102:49403", "198.51.100.3:49173"}),
       8, eps({"198.51.100.102:49403", "198.51.100.102:47576", "192.168.2.2:47576"})},
      // What loopback and the LAN give stays as it was.
      {"only local", eps({"127.0.0.1:4000", "10.0.0.2:4001", "[::1]:4002"}), 8,
       eps({"127.0.0.1:4000", "10.0.0.2:4001", "[::1]:4002"})},
      {"reflexive keeps the port",
       eps({"198.51.100.101:48374", "192.168.1.2:48374", "198.51.100.101:48374"}), 8,
       eps({"198.51.100.101:48374", "192.168.1.2:48374"})},
      // No port, no address, and no guesses for IPv6 (no NAT to predict).
      {"unusable", eps({"0.0.0.0:5000", "203.0.113.9:0", "[2001:db8::1]:7000", "[fd00::2]:7001"}),
       8, eps({"[2001:db8::1]:7000", "[fd00::2]:7001"})},
      {"two publics, two ports",
       eps({"203.0.113.1:1000", "203.0.113.2:2000", "172.16.0.9:3000", "100.64.0.1:3001"}), 5,
       eps({"203.0.113.1:1000", "203.0.113.2:2000", "203.0.113.1:3000", "203.0.113.1:3001",
            "203.0.113.2:3000"})},
      {"only the relay", eps({"198.51.100.3:49173"}), 8, {}},
      // The relay's other ports are direct paths where the peer is there
      // (a relay of our own on loopback), never guessed at.
      {"beside the relay", eps({"127.0.0.1:3478", "127.0.0.1:4000", "198.51.100.3:5000"}), 8,
       eps({"198.51.100.3:5000", "127.0.0.1:4000"})},
      {"no guess on the relay's address",
       eps({"198.51.100.3:5000", "203.0.113.7:6000", "192.168.0.4:7000"}), 8,
       eps({"198.51.100.3:5000", "203.0.113.7:6000", "203.0.113.7:7000", "192.168.0.4:7000"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::punchCandidates(c.known, relayed, c.max), c.want) << c.name;
}

TEST(PunchDatagramTest, LocalAddressesAreThoseNoOneBeyondTheNetworkReaches) {
  for (const char* a : {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1",
                        "169.254.1.1", "100.64.0.1", "100.127.255.255", "::1", "fe80::1", "fd12::1",
                        "fc00::1", "::ffff:192.168.1.1", "0.0.0.0"})
    EXPECT_TRUE(detail::isLocalAddress(asio::ip::make_address(a))) << a;
  for (const char* a : {"198.51.100.102", "172.32.0.1", "100.128.0.1", "8.8.8.8", "2001:db8::1",
                        "::ffff:203.0.113.5", "192.169.0.1"})
    EXPECT_FALSE(detail::isLocalAddress(asio::ip::make_address(a))) << a;
}

}  // namespace
}  // namespace peernet::test
