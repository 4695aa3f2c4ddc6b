#pragma once

// An endpoint that hands every call to another one: a test derives from it
// and overrides only what it changes. Its coroutines are compiled once, in
// ForwardingEndpoint.cpp.

#include <PeerNet/Endpoint.hpp>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

class ForwardingEndpoint : public peernet::Endpoint {
 public:
  explicit ForwardingEndpoint(std::shared_ptr<peernet::Endpoint> inner)
      : inner_(std::move(inner)) {}
  const peernet::NodeId& nodeId() const override;
  asio::awaitable<std::shared_ptr<peernet::Connection>> accept() override;
  asio::awaitable<std::shared_ptr<peernet::Connection>> connect(peernet::NodeAddr addr,
                                                                std::string alpn) override;
  std::vector<asio::ip::udp::endpoint> localAddresses() const override;
  std::vector<peernet::LocalAddress> addresses() const override;
  asio::awaitable<void> close() override;

 protected:
  const std::shared_ptr<peernet::Endpoint>& inner() const { return inner_; }

 private:
  std::shared_ptr<peernet::Endpoint> inner_;
};

// An endpoint that reports more addresses than its interfaces', as one with
// a router mapping, a STUN answer and a TURN allocation does.
class ReportingEndpoint final : public ForwardingEndpoint {
 public:
  ReportingEndpoint(std::shared_ptr<peernet::Endpoint> inner,
                    std::vector<peernet::LocalAddress> extra)
      : ForwardingEndpoint(std::move(inner)), extra_(std::move(extra)) {}
  std::vector<peernet::LocalAddress> addresses() const override;

 private:
  std::vector<peernet::LocalAddress> extra_;
};

}  // namespace vesk::test
