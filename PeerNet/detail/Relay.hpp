#pragma once

// A way out for a connection's packets other than straight from the
// endpoint's socket: our allocation on a relay server. A path through it is
// an ordinary QUIC path whose local address is our address on the relay and
// whose remote address is the peer's as the relay sees it (its own
// allocation, when both sides are relayed), so that moving between relayed
// and direct paths is connection migration.

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace peernet::detail {

// relayedAddress() and describe() are called on the endpoint's strand;
// send() also on its sending workers.
class Relay {
 public:
  virtual ~Relay() = default;

  // Our address on the relay: the local side of every path through it. It
  // stays the same for the object's life (a new allocation is a new Relay).
  virtual asio::ip::udp::endpoint relayedAddress() const = 0;

  // The relay server, as a path through it shows it ("turn:host:port").
  virtual std::string describe() const = 0;

  // Sends `size` bytes to `peer` through the relay, as datagrams of
  // `segment` bytes each (the last may be shorter). False when there is no
  // room now: the caller tries again once the endpoint's socket is
  // writable. A datagram the relay cannot carry (no permission yet, the
  // allocation gone) counts as sent and lost: QUIC recovers from loss.
  // Called on the endpoint's strand and on its sending workers, at the same
  // time: it must be thread-safe, and must not wait on the strand.
  virtual bool send(const asio::ip::udp::endpoint& peer, const std::uint8_t* data, std::size_t size,
                    std::size_t segment) = 0;
};

}  // namespace peernet::detail
