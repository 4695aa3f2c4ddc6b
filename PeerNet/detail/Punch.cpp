/*
 * Decides when and where a relayed connection's two ends try each other directly, and builds the
 * packet that opens the way. punchCandidates sorts a peer's addresses with isLocalAddress and
 * orders them by promise, gapBefore spaces the rounds, and punchDatagram makes the payload.
 * Nothing is kept between calls but a once-only flag.
 */
#include <stun/debug.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <PeerNet/detail/Punch.hpp>
#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace peernet::detail {

std::chrono::milliseconds PunchSchedule::gapBefore(std::size_t round) const {
  auto gap = firstGap;
  // Stops doubling once the cap is reached, so a huge round number neither spins nor overflows.
  // With the default gaps round 0 waits 250 ms, round 3 waits 2 s, and round 7 would reach 32 s
  // and is cut to 30 s.
  for (std::size_t i = 0; i < round && gap < longestGap; ++i) gap *= 2;
  return std::min(gap, longestGap);
}

bool isLocalAddress(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return isLocalAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    auto b = v6.to_bytes();
    return v6.is_loopback() || v6.is_link_local() || v6.is_unspecified() || (b[0] & 0xfe) == 0xfc;
  }
  auto b = a.to_v4().to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] == 0;
}

std::vector<asio::ip::udp::endpoint> punchCandidates(
    const std::vector<asio::ip::udp::endpoint>& known,
    const std::vector<asio::ip::udp::endpoint>& relayed, std::size_t max) {
  using asio::ip::udp;
  std::vector<udp::endpoint> pub, local, out;
  for (const auto& ep : known) {
    if (ep.port() == 0 || ep.address().is_unspecified()) continue;
    if (std::find(relayed.begin(), relayed.end(), ep) != relayed.end()) continue;
    (isLocalAddress(ep.address()) ? local : pub).push_back(ep);
  }
  auto onRelay = [&](const asio::ip::address& a) {
    return std::any_of(relayed.begin(), relayed.end(),
                       [&](const udp::endpoint& r) { return r.address() == a; });
  };
  auto add = [&](const udp::endpoint& ep) {
    if (out.size() < max && std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  };
  for (const auto& ep : pub) add(ep);
  for (const auto& p : pub) {
    if (!p.address().is_v4() || onRelay(p.address())) continue;
    for (const auto& l : local) add(udp::endpoint(p.address(), l.port()));
  }
  for (const auto& ep : local) add(ep);
  return out;
}

std::vector<std::uint8_t> punchDatagram() {
  // Its debug output would go to stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { stun_debug_disable(); });
  StunAgent agent{};
  stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  STUN_AGENT_USAGE_USE_FINGERPRINT);
  std::vector<std::uint8_t> out(64);
  StunMessage msg{};
  if (!stun_agent_init_indication(&agent, &msg, out.data(), out.size(), STUN_BINDING))
    throw std::length_error("STUN indication buffer too small");
  auto len = stun_agent_finish_message(&agent, &msg, nullptr, 0);
  if (len == 0) throw std::length_error("STUN indication does not fit");
  out.resize(len);
  return out;
}

}  // namespace peernet::detail
