/*
 * Each forwarding method delegates to the shared inner endpoint and adds no state, so results,
 * exceptions and the effects of closing are the inner endpoint's own.
 */
#include "node/ForwardingEndpoint.hpp"

namespace vesk::test {

const peernet::NodeId& ForwardingEndpoint::nodeId() const { return inner_->nodeId(); }

asio::awaitable<std::shared_ptr<peernet::Connection>> ForwardingEndpoint::accept() {
  co_return co_await inner_->accept();
}

asio::awaitable<std::shared_ptr<peernet::Connection>> ForwardingEndpoint::connect(
    peernet::NodeAddr addr, std::string alpn) {
  auto connecting = inner_->connect(std::move(addr), std::move(alpn));
  co_return co_await std::move(connecting);
}

std::vector<asio::ip::udp::endpoint> ForwardingEndpoint::localAddresses() const {
  return inner_->localAddresses();
}

std::vector<peernet::LocalAddress> ForwardingEndpoint::addresses() const {
  return inner_->addresses();
}

asio::awaitable<void> ForwardingEndpoint::close() { co_await inner_->close(); }

// Extras follow the inner addresses in the order given, with duplicates kept. localAddresses() is
// not overridden and stays without them.
std::vector<peernet::LocalAddress> ReportingEndpoint::addresses() const {
  auto all = inner()->addresses();
  all.insert(all.end(), extra_.begin(), extra_.end());
  return all;
}

}  // namespace vesk::test
