#pragma once

// Moving a relayed connection to a direct path: when the dialer tries the
// peer's direct addresses, and what the accepting side sends from its own
// socket so that its NAT lets the dialer's path validation in.

#include <asio/ip/udp.hpp>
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
  std::size_t attempts = 6;
  std::size_t candidates = 8;
  // Rounds of punches from the accepting side, one datagram per candidate
  // each, on the same gaps; the dialer's tries fall among them.
  std::size_t punchRounds = 6;
  // After those, as long as the connection stays relayed: one try (of the
  // next candidate in turn) and a round of punches this often, our
  // reflexive address checked and the peer looked up again each time. A
  // path may open later (a NAT that changes its mind), and the holes a
  // round punches last a NAT's UDP timeout (30 s at the least) only. One
  // try a round: each takes a connection id the peer gives anew only while
  // the relay carries its frames.
  std::chrono::milliseconds steadyGap{5'000};
  // How long one try waits for the peer before the next candidate: a hole
  // that is open answers within a round trip, one that is not only after
  // the validation's own timeout, which grows with a busy relay.
  std::chrono::milliseconds tryWindow{3'000};

  // The wait before round `round` (0 being the first).
  std::chrono::milliseconds gapBefore(std::size_t round) const;
};

// Where to try or punch toward a peer, from the addresses known of its
// node (newest first) less those on a relay (`relayed`): public ones first,
// then each public IPv4 address (not a relay's) with the port of each
// private address (a NAT that keeps ports maps the peer's socket there,
// even where the reflexive address it published was mapped before the NAT
// changed its mind), then the private ones. At most `max`.
std::vector<asio::ip::udp::endpoint> punchCandidates(
    const std::vector<asio::ip::udp::endpoint>& known,
    const std::vector<asio::ip::udp::endpoint>& relayed, std::size_t max);

// Not reachable from beyond its own network: private, carrier-NAT,
// loopback, link-local and unique-local addresses.
bool isLocalAddress(const asio::ip::address& a);

// A STUN Binding indication with FINGERPRINT: the standard keep-alive, so
// a NAT or firewall on the way sees nothing unusual, and never taken for
// QUIC (its first byte lacks QUIC's fixed bit). A fresh transaction id each.
std::vector<std::uint8_t> punchDatagram();

}  // namespace peernet::detail
