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
  // next candidate in turn) and a round of punches, our reflexive address
  // checked and the peer looked up again each time, `steadyGap` after the
  // first rounds and twice as long each round after, up to
  // `longestSteadyGap`. A path may open later (a NAT that changes its
  // mind), but a node may stay relayed for days, and a lookup every few
  // seconds is no way to treat the public DHT. Five minutes still finds a
  // path that opens by itself soon enough; what says a path may have
  // changed (a new address of the peer's or ours, the relayed path going
  // quiet) starts a round at once and the gaps over from `steadyGap`. One
  // try a round: each takes a connection id the peer gives anew only while
  // the relay carries its frames.
  std::chrono::milliseconds steadyGap{5'000};
  std::chrono::milliseconds longestSteadyGap{300'000};
  // How often a waiting round looks at the relayed path (no lookup, just
  // the connection's counters): quiet this long with `stallProbes` probes
  // unanswered, the relay or a NAT on the way to it has likely changed.
  std::chrono::milliseconds stallCheck{2'000};
  std::size_t stallProbes = 2;
  // How long one try waits for the peer before the next candidate: a hole
  // that is open answers within a round trip, one that is not only after
  // the validation's own timeout, which grows with a busy relay.
  std::chrono::milliseconds tryWindow{3'000};

  // The wait before round `round` (0 being the first).
  std::chrono::milliseconds gapBefore(std::size_t round) const;
};

// The gaps between the steady rounds of one connection: growing from the
// schedule's `steadyGap` to its `longestSteadyGap`, and short again after
// anything that says a path may have changed.
class SteadyRounds {
 public:
  explicit SteadyRounds(const PunchSchedule& schedule) : schedule_(schedule) {}
  // The wait before the next steady round; each call waits longer.
  std::chrono::milliseconds nextGap();
  void pathMayHaveChanged() { quiet_ = 0; }

 private:
  const PunchSchedule& schedule_;
  std::size_t quiet_ = 0;  // rounds since the last such news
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
