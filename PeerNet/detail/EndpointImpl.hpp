#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/EndpointCore.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <string>
#include <vector>

namespace peernet::detail {

// The application's endpoint handle. Dropping it (and every connection)
// closes the endpoint.
class EndpointImpl final : public Endpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~EndpointImpl() override;

  const NodeId& nodeId() const override { return core_->nodeId(); }

  asio::awaitable<std::shared_ptr<Connection>> accept() override;
  asio::awaitable<std::shared_ptr<Connection>> connect(NodeAddr addr, std::string alpn) override;
  // Also through our relays, to the peer's addresses on their far sides.
  asio::awaitable<std::shared_ptr<Connection>> connectVia(
      NodeAddr addr, std::string alpn, std::vector<EndpointCore::DialPath> relayed);
  // Only through our relay, to the node's direct addresses (where its own
  // allocation's address would be); Error(connect) without an allocation.
  asio::awaitable<std::shared_ptr<Connection>> connectRelayed(NodeAddr addr, std::string alpn);
  std::vector<asio::ip::udp::endpoint> localAddresses() const override {
    return core_->localAddresses();
  }
  std::vector<LocalAddress> addresses() const override { return core_->addresses(); }
  asio::awaitable<void> close() override;

  EndpointCore& core() const { return *core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace peernet::detail
