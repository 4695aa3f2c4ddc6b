#include <PeerNet/detail/AddressBook.hpp>
#include <algorithm>

namespace peernet::detail {

void AddressBook::learn(const NodeId& node, const asio::ip::udp::endpoint& ep) {
  auto& list = nodes_.use(node);
  std::erase(list, ep);
  list.push_front(ep);
  if (list.size() > kAddressesPerNode) list.pop_back();
}

std::vector<asio::ip::udp::endpoint> AddressBook::addressesOf(const NodeId& node) {
  if (!nodes_.find(node)) return {};
  const auto& list = nodes_.use(node);
  return {list.begin(), list.end()};
}

}  // namespace peernet::detail
