#pragma once

// An in-memory stand-in for the endpoint library: endpoints that find each
// other by node id inside one MemoryNetwork, connections whose close code and
// reason reach the peer, and streams over unbounded byte pipes. It lets the
// node's own rules (routing, replacement, rendezvous, shutdown) be tested
// without sockets, and lets a test make an endpoint whose close never ends.
// The coroutines live in MemoryNetwork.cpp, compiled once into the test
// support library rather than into every test that uses the network.

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/IrohNode.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

using peernet::Error;

// One direction of a stream. Reads return what was written before a break.
class MemoryPipe {
 public:
  void write(std::span<const std::uint8_t> data);
  void finish();
  void breakPipe();
  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out);
  std::size_t available() const;

 private:
  void wakeLocked();

  mutable std::mutex mutex_;
  std::deque<std::uint8_t> bytes_;
  bool finished_ = false;
  bool broken_ = false;
  std::vector<Completion<void>> waiters_;
};

class MemorySendStream final : public peernet::SendStream {
 public:
  explicit MemorySendStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> finish() override;
  void reset(std::uint64_t) override;

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryRecvStream final : public peernet::RecvStream {
 public:
  explicit MemoryRecvStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  // The largest read asked of any stream so far: what a reader makes room
  // for at every read, even of a few bytes.
  static inline std::atomic<std::size_t> largestRequest{0};
  static void noteRequest(std::size_t size);

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) override;
  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t max) override;
  asio::awaitable<void> readExact(std::span<std::uint8_t> out) override;
  // The writer's later writes fail, as after the peer's STOP_SENDING.
  void stop(std::uint64_t) override;

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryConnection final : public peernet::Connection,
                               public std::enable_shared_from_this<MemoryConnection> {
 public:
  MemoryConnection(peernet::NodeId remote, std::string alpn)
      : remote_(remote), alpn_(std::move(alpn)) {}

  static std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> pair(
      const peernet::NodeId& dialer, const peernet::NodeId& acceptor, const std::string& alpn);

  const peernet::NodeId& remoteNodeId() const override;
  const std::string& alpn() const override;
  asio::awaitable<peernet::BiStream> openBi() override;
  asio::awaitable<peernet::BiStream> acceptBi() override;
  void close(std::uint64_t code, std::string_view reason) override;
  asio::awaitable<peernet::CloseInfo> closed() override;
  std::optional<peernet::CloseInfo> closeInfo() const override;
  std::vector<peernet::PathInfo> paths() const override;
  peernet::ConnectionStats stats() const override;
  void setPaths(std::vector<peernet::PathInfo> paths);

  // Ends the connection as a dead network would: both sides see it.
  void drop();

 private:
  void track(const std::shared_ptr<MemoryPipe>& pipe);
  bool closeLocally(const peernet::CloseInfo& info);

  peernet::NodeId remote_;
  std::string alpn_;
  std::weak_ptr<MemoryConnection> peer_;
  mutable std::mutex mutex_;
  std::optional<peernet::CloseInfo> info_;
  std::vector<std::shared_ptr<MemoryPipe>> pipes_;
  std::vector<peernet::PathInfo> paths_{peernet::PathInfo{true, "memory:1", 1.0, false, true}};
  EventStream<peernet::BiStream> incoming_;
  Completion<peernet::CloseInfo> closed_;
};

class MemoryNetwork;

class MemoryEndpoint final : public peernet::Endpoint {
 public:
  MemoryEndpoint(std::shared_ptr<MemoryNetwork> network, peernet::SecretKey key,
                 std::vector<std::string> alpns, std::uint16_t port)
      : network_(std::move(network)), key_(std::move(key)), alpns_(std::move(alpns)), port_(port) {}

  const peernet::NodeId& nodeId() const override;
  asio::awaitable<std::shared_ptr<peernet::Connection>> accept() override;
  asio::awaitable<std::shared_ptr<peernet::Connection>> connect(peernet::NodeAddr addr,
                                                                std::string alpn) override;
  std::vector<asio::ip::udp::endpoint> localAddresses() const override;
  asio::awaitable<void> close() override;

  // Takes a connection from a dialer, as the network would deliver it.
  bool deliver(std::shared_ptr<MemoryConnection> connection);
  bool offers(const std::string& alpn) const;

  // Every connection this endpoint made or took, in order.
  std::vector<std::shared_ptr<MemoryConnection>> connections() const;

  std::atomic<bool> closeNeverCompletes{false};

 private:
  void closeNow();

  std::shared_ptr<MemoryNetwork> network_;
  peernet::SecretKey key_;
  std::vector<std::string> alpns_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<MemoryConnection>> connections_;
  EventStream<std::shared_ptr<peernet::Connection>> incoming_;
};

class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  static std::shared_ptr<MemoryNetwork> make();

  // A binder for IrohNodeOptions::bind.
  EndpointBinder binder();
  std::shared_ptr<MemoryEndpoint> bind(peernet::SecretKey key, std::vector<std::string> alpns);
  std::shared_ptr<MemoryEndpoint> find(const peernet::NodeId& id) const;

 private:
  mutable std::mutex mutex_;
  int bound_ = 0;
  std::map<peernet::NodeId, std::weak_ptr<MemoryEndpoint>> endpoints_;
};

}  // namespace vesk::test
