#pragma once

// An in-memory stand-in for the endpoint library: endpoints that find each
// other by node id inside one MemoryNetwork, connections whose close code and
// reason reach the peer, and streams over unbounded byte pipes. It lets the
// node's own rules (routing, replacement, rendezvous, shutdown) be tested
// without sockets, and lets a test make an endpoint whose close never ends.

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/IrohNode.hpp>
#include <algorithm>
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
  void write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (broken_) throw Error(Error::Kind::connectionLost, "connection lost");
    if (finished_) throw Error(Error::Kind::closed, "stream finished");
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    wakeLocked();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    if (broken_) throw Error(Error::Kind::connectionLost, "connection lost");
    finished_ = true;
    wakeLocked();
  }
  void breakPipe() {
    std::lock_guard lock(mutex_);
    broken_ = true;
    wakeLocked();
  }

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) {
    for (;;) {
      std::optional<Completion<void>> wait;
      {
        std::lock_guard lock(mutex_);
        if (!bytes_.empty() && !out.empty()) {
          auto n = std::min(out.size(), bytes_.size());
          std::copy_n(bytes_.begin(), n, out.begin());
          bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (broken_) throw Error(Error::Kind::connectionLost, "connection lost");
        if (finished_ || out.empty()) co_return 0;
        waiters_.emplace_back();
        wait = waiters_.back();
      }
      co_await wait->wait();
    }
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }

 private:
  void wakeLocked() {
    for (auto& waiter : waiters_) waiter.complete();
    waiters_.clear();
  }

  mutable std::mutex mutex_;
  std::deque<std::uint8_t> bytes_;
  bool finished_ = false;
  bool broken_ = false;
  std::vector<Completion<void>> waiters_;
};

class MemorySendStream final : public peernet::SendStream {
 public:
  explicit MemorySendStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override {
    pipe_->write(data);
    co_return;
  }
  asio::awaitable<void> finish() override {
    pipe_->finish();
    co_return;
  }
  void reset(std::uint64_t) override { pipe_->breakPipe(); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryRecvStream final : public peernet::RecvStream {
 public:
  explicit MemoryRecvStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  // The largest read asked of any stream so far: what a reader makes room
  // for at every read, even of a few bytes.
  static inline std::atomic<std::size_t> largestRequest{0};
  static void noteRequest(std::size_t size) {
    auto seen = largestRequest.load();
    while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
    }
  }

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) override {
    noteRequest(out.size());
    co_return co_await pipe_->readSome(out);
  }
  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t max) override {
    noteRequest(max);
    std::vector<std::uint8_t> out(std::min<std::size_t>(max, 65'536));
    auto n = co_await pipe_->readSome(out);
    out.resize(n);
    co_return out;
  }
  asio::awaitable<void> readExact(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      auto n = co_await pipe_->readSome(out);
      if (n == 0) throw Error(Error::Kind::finishedEarly, "stream finished early");
      out = out.subspan(n);
    }
  }
  // The writer's later writes fail, as after the peer's STOP_SENDING.
  void stop(std::uint64_t) override { pipe_->breakPipe(); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryConnection final : public peernet::Connection,
                               public std::enable_shared_from_this<MemoryConnection> {
 public:
  MemoryConnection(peernet::NodeId remote, std::string alpn)
      : remote_(remote), alpn_(std::move(alpn)) {}

  static std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> pair(
      const peernet::NodeId& dialer, const peernet::NodeId& acceptor, const std::string& alpn) {
    auto a = std::make_shared<MemoryConnection>(acceptor, alpn);
    auto b = std::make_shared<MemoryConnection>(dialer, alpn);
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

  const peernet::NodeId& remoteNodeId() const override { return remote_; }
  const std::string& alpn() const override { return alpn_; }

  asio::awaitable<peernet::BiStream> openBi() override {
    auto peer = peer_.lock();
    if (closeInfo() || !peer) throw Error(Error::Kind::connectionLost, "connection lost");
    auto out = std::make_shared<MemoryPipe>();
    auto in = std::make_shared<MemoryPipe>();
    track(out);
    track(in);
    peer->track(out);
    peer->track(in);
    peer->incoming_.push(peernet::BiStream{std::make_shared<MemorySendStream>(in),
                                           std::make_shared<MemoryRecvStream>(out)});
    co_return peernet::BiStream{std::make_shared<MemorySendStream>(out),
                                std::make_shared<MemoryRecvStream>(in)};
  }

  asio::awaitable<peernet::BiStream> acceptBi() override {
    auto next = co_await incoming_.next();
    if (!next) throw Error(Error::Kind::connectionLost, "connection lost");
    co_return std::move(*next);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    peernet::CloseInfo info{peernet::CloseInfo::Kind::application, false, code,
                            std::string(reason)};
    if (!closeLocally(info)) return;
    if (auto peer = peer_.lock()) {
      info.byPeer = true;
      peer->closeLocally(info);
    }
  }

  asio::awaitable<peernet::CloseInfo> closed() override { co_return co_await closed_.wait(); }
  std::optional<peernet::CloseInfo> closeInfo() const override {
    std::lock_guard lock(mutex_);
    return info_;
  }

  std::vector<peernet::PathInfo> paths() const override {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  peernet::ConnectionStats stats() const override { return {}; }
  void setPaths(std::vector<peernet::PathInfo> paths) {
    std::lock_guard lock(mutex_);
    paths_ = std::move(paths);
  }

  // Ends the connection as a dead network would: both sides see it.
  void drop() {
    peernet::CloseInfo info{peernet::CloseInfo::Kind::idleTimeout, false, 0, {}};
    closeLocally(info);
    if (auto peer = peer_.lock()) peer->closeLocally(info);
  }

 private:
  void track(const std::shared_ptr<MemoryPipe>& pipe) {
    std::lock_guard lock(mutex_);
    pipes_.push_back(pipe);
  }

  bool closeLocally(const peernet::CloseInfo& info) {
    std::vector<std::shared_ptr<MemoryPipe>> pipes;
    {
      std::lock_guard lock(mutex_);
      if (info_) return false;
      info_ = info;
      pipes.swap(pipes_);
    }
    for (auto& pipe : pipes) pipe->breakPipe();
    incoming_.finish();
    closed_.complete(info);
    return true;
  }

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

  const peernet::NodeId& nodeId() const override { return key_.publicKey(); }

  asio::awaitable<std::shared_ptr<peernet::Connection>> accept() override {
    auto next = co_await incoming_.next();
    co_return next ? *next : nullptr;
  }

  asio::awaitable<std::shared_ptr<peernet::Connection>> connect(peernet::NodeAddr addr,
                                                                std::string alpn) override;

  std::vector<asio::ip::udp::endpoint> localAddresses() const override {
    return {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_)};
  }

  asio::awaitable<void> close() override {
    closeNow();
    if (closeNeverCompletes) {
      Completion<void> never;
      co_await never.wait();
    }
  }

  // Takes a connection from a dialer, as the network would deliver it.
  bool deliver(std::shared_ptr<MemoryConnection> connection) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    connections_.push_back(connection);
    incoming_.push(std::move(connection));
    return true;
  }

  bool offers(const std::string& alpn) const {
    return std::find(alpns_.begin(), alpns_.end(), alpn) != alpns_.end();
  }

  // Every connection this endpoint made or took, in order.
  std::vector<std::shared_ptr<MemoryConnection>> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  std::atomic<bool> closeNeverCompletes{false};

 private:
  void closeNow() {
    std::vector<std::shared_ptr<MemoryConnection>> connections;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      connections = connections_;
    }
    incoming_.finish();
    for (auto& connection : connections) connection->close(0, "endpoint closed");
  }

  friend class MemoryNetwork;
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
  static std::shared_ptr<MemoryNetwork> make() { return std::make_shared<MemoryNetwork>(); }

  // A binder for IrohNodeOptions::bind.
  EndpointBinder binder() {
    auto self = shared_from_this();
    return [self](asio::any_io_executor, peernet::SecretKey key, std::vector<std::string> alpns,
                  std::optional<asio::ip::udp::endpoint>,
                  peernet::EndpointOptions) -> asio::awaitable<std::shared_ptr<peernet::Endpoint>> {
      co_return self->bind(std::move(key), std::move(alpns));
    };
  }

  std::shared_ptr<MemoryEndpoint> bind(peernet::SecretKey key, std::vector<std::string> alpns) {
    std::lock_guard lock(mutex_);
    auto endpoint = std::make_shared<MemoryEndpoint>(shared_from_this(), key, std::move(alpns),
                                                     static_cast<std::uint16_t>(40000 + bound_));
    ++bound_;
    endpoints_[key.publicKey()] = endpoint;
    return endpoint;
  }

  std::shared_ptr<MemoryEndpoint> find(const peernet::NodeId& id) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(id);
    return it == endpoints_.end() ? nullptr : it->second.lock();
  }

 private:
  mutable std::mutex mutex_;
  int bound_ = 0;
  std::map<peernet::NodeId, std::weak_ptr<MemoryEndpoint>> endpoints_;
};

inline asio::awaitable<std::shared_ptr<peernet::Connection>> MemoryEndpoint::connect(
    peernet::NodeAddr addr, std::string alpn) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
  }
  auto target = network_->find(addr.nodeId);
  if (!target || !target->offers(alpn)) throw Error(Error::Kind::connect, "no route to node");
  auto [mine, theirs] = MemoryConnection::pair(nodeId(), addr.nodeId, alpn);
  if (!target->deliver(theirs)) throw Error(Error::Kind::connect, "no route to node");
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(mine);
  }
  co_return mine;
}

}  // namespace vesk::test
