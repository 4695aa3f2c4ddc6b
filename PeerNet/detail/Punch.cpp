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
  for (std::size_t i = 0; i < round && gap < longestGap; ++i) gap *= 2;
  return std::min(gap, longestGap);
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
