#pragma once

#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <deque>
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
  RecentMap<NodeId, std::deque<asio::ip::udp::endpoint>> nodes_;
};

}  // namespace peernet::detail
