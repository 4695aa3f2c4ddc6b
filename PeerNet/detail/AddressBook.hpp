#pragma once

#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <vector>

namespace peernet::detail {

// Where each node was last seen, newest address first. Every node that
// announces itself on the local network lands here, so the book keeps the
// nodes heard from or dialled most recently and forgets the others first.
class AddressBook {
 public:
  static constexpr std::size_t kMaxNodes = 1024;
  static constexpr std::size_t kAddressesPerNode = 8;

  explicit AddressBook(std::size_t maxNodes = kMaxNodes) : nodes_(maxNodes) {}

  // `ep` goes in front of the node's addresses.
  void learn(const NodeId& node, const asio::ip::udp::endpoint& ep);
  // The node's addresses, newest first; asking keeps the node as if heard from.
  std::vector<asio::ip::udp::endpoint> addressesOf(const NodeId& node);
  std::size_t size() const { return nodes_.size(); }

 private:
  // Inline in the node's entry: an entry outlives the connection it was
  // learnt with, and each allocation of its own kept a page of that
  // connection's memory resident once it had gone.
  struct Addresses {
    std::array<asio::ip::udp::endpoint, kAddressesPerNode> newestFirst{};
    std::size_t count = 0;
  };
  RecentMap<NodeId, Addresses> nodes_;
};

}  // namespace peernet::detail
