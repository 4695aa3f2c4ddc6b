#pragma once

// Moving a relayed connection to a direct path: when the dialer tries the
// peer's direct addresses, and what the accepting side sends from its own
// socket so that its NAT lets the dialer's path validation in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace peernet::detail {

struct PunchSchedule {
  // The first round soon after the connection is up; each next one after
  // twice the gap, up to `longestGap`. New candidates start a round early.
  std::chrono::milliseconds firstGap{250};
  std::chrono::milliseconds longestGap{30'000};
  // Moves the dialer tries in all, and candidates per round: a peer's
  // record is not ours to trust with our traffic.
  std::size_t attempts = 12;
  std::size_t candidates = 8;
  // Rounds of punches from the accepting side, one datagram per candidate
  // each, on the same gaps; the dialer's tries fall among them.
  std::size_t punchRounds = 6;

  // The wait before round `round` (0 being the first).
  std::chrono::milliseconds gapBefore(std::size_t round) const;
};

// A STUN Binding indication with FINGERPRINT: the standard keep-alive, so
// a NAT or firewall on the way sees nothing unusual, and never taken for
// QUIC (its first byte lacks QUIC's fixed bit). A fresh transaction id each.
std::vector<std::uint8_t> punchDatagram();

}  // namespace peernet::detail
