#pragma once

// What the receiving thread needs to tell a TURN server's datagrams from
// QUIC on the one socket: the servers' addresses, and the channels bound on
// each. Their first bytes overlap QUIC short headers, so only the source
// address can tell. Never changed once made: the strand replaces it whole.

#include <PeerNet/detail/Relay.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace peernet::detail {

class TurnRelay;

struct RelayRoutes {
  struct Server {
    asio::ip::udp::endpoint address;  // as the socket reports its senders
    std::shared_ptr<TurnRelay> link;
    std::shared_ptr<Relay> relay;  // null until it holds an allocation
    std::unordered_map<std::uint16_t, asio::ip::udp::endpoint> channels;  // to peers
  };
  std::vector<Server> servers;

  // The index of the server `from` is, or -1.
  int find(const asio::ip::udp::endpoint& from) const {
    for (std::size_t i = 0; i < servers.size(); ++i)
      if (servers[i].address == from) return int(i);
    return -1;
  }
};

}  // namespace peernet::detail
