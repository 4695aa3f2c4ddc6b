#pragma once

#include <chrono>
#include <cstddef>

namespace peernet::detail {

// When a dial adds paths through the relay to its direct attempts, and when
// a connection that went direct goes back to the relay.
struct DialSchedule {
  // The direct attempts' head start: a direct path that works answers
  // within a round trip or two, while one that does not would hold the
  // relayed attempts back for the whole handshake timeout.
  std::chrono::milliseconds relayAfter{500};
  // A direct path counts as dead once this many probe timeouts in a row
  // went unanswered, and at least `deadAfter` has passed since the peer was
  // last heard on it: a busy path loses a probe now and then.
  std::size_t deadAfterProbes = 3;
  std::chrono::milliseconds deadAfter{3'000};
  // How often a direct path that came from the relay is looked at.
  std::chrono::milliseconds watchEvery{500};
};

}  // namespace peernet::detail
