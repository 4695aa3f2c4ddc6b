#include <PeerNet/detail/AddressBook.hpp>
#include <algorithm>

namespace peernet::detail {

void AddressBook::learn(const NodeId& node, const asio::ip::udp::endpoint& ep) {
  auto& list = nodes_.use(node);
  auto begin = list.newestFirst.begin();
  auto known = std::find(begin, begin + list.count, ep);
  // What moves down one place: the addresses before `ep`, or all of them
  // but the oldest when the list is full.
  auto end =
      known != begin + list.count ? known : begin + std::min(list.count, kAddressesPerNode - 1);
  std::move_backward(begin, end, end + 1);
  *begin = ep;
  if (known == begin + list.count && list.count < kAddressesPerNode) ++list.count;
}

std::vector<asio::ip::udp::endpoint> AddressBook::addressesOf(const NodeId& node) {
  if (!nodes_.find(node)) return {};
  const auto& list = nodes_.use(node);
  return {list.newestFirst.begin(), list.newestFirst.begin() + list.count};
}

}  // namespace peernet::detail
