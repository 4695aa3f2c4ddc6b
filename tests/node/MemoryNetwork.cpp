/*
 * Stands in for real networking within one process. The network maps node ids to endpoints;
 * connect() looks up the target, makes a pair of linked connections and queues one at the
 * acceptor. Opening a stream creates two pipes, one for each direction, which both connections
 * track so that closing either end breaks them. Pipes, connections, endpoints and the network each
 * guard their state with their own mutex, and waiting coroutines are woken through completions or
 * queues.
 */
#include "node/MemoryNetwork.hpp"

#include <algorithm>

namespace vesk::test {

void MemoryPipe::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (broken_) throw Error(Error::Kind::connectionLost, "connection lost");
  if (finished_) throw Error(Error::Kind::closed, "stream finished");
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  wakeLocked();
}

void MemoryPipe::finish() {
  std::lock_guard lock(mutex_);
  if (broken_) throw Error(Error::Kind::connectionLost, "connection lost");
  finished_ = true;
  wakeLocked();
}

// Bytes already buffered stay readable, since readSome looks at them before the broken flag; after
// that, readers get connectionLost, and so do writers at once.
void MemoryPipe::breakPipe() {
  std::lock_guard lock(mutex_);
  broken_ = true;
  wakeLocked();
}

// Returns at least one byte, or 0 for a finished stream or an empty buffer. The loop checks again
// after each wake-up, because another reader may have taken the bytes first.
asio::awaitable<std::size_t> MemoryPipe::readSome(std::span<std::uint8_t> out) {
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
      // Registered under the same lock as the checks, so a write that lands between unlocking and
      // waiting still completes this waiter. That relies on copies of a Completion sharing their
      // state.
      waiters_.emplace_back();
      wait = waiters_.back();
    }
    co_await wait->wait();
  }
}

std::size_t MemoryPipe::available() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

// The caller must hold mutex_. Every waiter is woken, and those that find nothing register again.
void MemoryPipe::wakeLocked() {
  for (auto& waiter : waiters_) waiter.complete();
  waiters_.clear();
}

asio::awaitable<void> MemorySendStream::writeAll(std::span<const std::uint8_t> data) {
  pipe_->write(data);
  co_return;
}

asio::awaitable<void> MemorySendStream::finish() {
  pipe_->finish();
  co_return;
}

void MemorySendStream::reset(std::uint64_t) { pipe_->breakPipe(); }

void MemoryRecvStream::noteRequest(std::size_t size) {
  auto seen = largestRequest.load();
  // Raises the maximum without a lock. A failed exchange reloads seen: with size 20 and seen 10,
  // if another thread stores 30 first, the loop ends and 30 stays.
  while (size > seen && !largestRequest.compare_exchange_weak(seen, size)) {
  }
}

asio::awaitable<std::size_t> MemoryRecvStream::readSome(std::span<std::uint8_t> out) {
  noteRequest(out.size());
  co_return co_await pipe_->readSome(out);
}

asio::awaitable<std::vector<std::uint8_t>> MemoryRecvStream::read(std::size_t max) {
  noteRequest(max);
  // The buffer is capped at 65,536 bytes however large max is, while noteRequest has recorded the
  // uncapped value. An empty result for a nonzero max means the stream has finished.
  std::vector<std::uint8_t> out(std::min<std::size_t>(max, 65'536));
  auto n = co_await pipe_->readSome(out);
  out.resize(n);
  co_return out;
}

asio::awaitable<void> MemoryRecvStream::readExact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await pipe_->readSome(out);
    if (n == 0) throw Error(Error::Kind::finishedEarly, "stream finished early");
    out = out.subspan(n);
  }
}

void MemoryRecvStream::stop(std::uint64_t) { pipe_->breakPipe(); }

// Each end is built with the other's id, so the dialer's end, returned first, reports the acceptor
// as remote.
std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>>
MemoryConnection::pair(const peernet::NodeId& dialer, const peernet::NodeId& acceptor,
                       const std::string& alpn) {
  auto a = std::make_shared<MemoryConnection>(acceptor, alpn);
  auto b = std::make_shared<MemoryConnection>(dialer, alpn);
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

const peernet::NodeId& MemoryConnection::remoteNodeId() const { return remote_; }

const std::string& MemoryConnection::alpn() const { return alpn_; }

// The pipes are crossed: what this side writes to out, the peer reads from out, and the same goes
// for in the other way.
asio::awaitable<peernet::BiStream> MemoryConnection::openBi() {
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

asio::awaitable<peernet::BiStream> MemoryConnection::acceptBi() {
  auto next = co_await incoming_.next();
  if (!next) throw Error(Error::Kind::connectionLost, "connection lost");
  co_return std::move(*next);
}

// The first close wins; a later one changes nothing and does not reach the peer. Both ends get the
// same code and reason, but only the peer's copy has byPeer set.
void MemoryConnection::close(std::uint64_t code, std::string_view reason) {
  peernet::CloseInfo info{peernet::CloseInfo::Kind::application, false, code, std::string(reason)};
  if (!closeLocally(info)) return;
  if (auto peer = peer_.lock()) {
    info.byPeer = true;
    peer->closeLocally(info);
  }
}

asio::awaitable<peernet::CloseInfo> MemoryConnection::closed() {
  co_return co_await closed_.wait();
}

std::optional<peernet::CloseInfo> MemoryConnection::closeInfo() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::vector<peernet::PathInfo> MemoryConnection::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

peernet::ConnectionStats MemoryConnection::stats() const { return {}; }

void MemoryConnection::setPaths(std::vector<peernet::PathInfo> paths) {
  std::lock_guard lock(mutex_);
  paths_ = std::move(paths);
}

// Both ends see an idle timeout with byPeer false, as when a link dies with neither side closing.
void MemoryConnection::drop() {
  peernet::CloseInfo info{peernet::CloseInfo::Kind::idleTimeout, false, 0, {}};
  closeLocally(info);
  if (auto peer = peer_.lock()) peer->closeLocally(info);
}

void MemoryConnection::track(const std::shared_ptr<MemoryPipe>& pipe) {
  std::lock_guard lock(mutex_);
  pipes_.push_back(pipe);
}

bool MemoryConnection::closeLocally(const peernet::CloseInfo& info) {
  std::vector<std::shared_ptr<MemoryPipe>> pipes;
  {
    std::lock_guard lock(mutex_);
    if (info_) return false;
    info_ = info;
    pipes.swap(pipes_);
  }
  // Runs after the lock is released, so code woken here can take mutex_ again. The info is already
  // stored, so closeInfo() answers before any waiter learns of the close.
  for (auto& pipe : pipes) pipe->breakPipe();
  incoming_.finish();
  closed_.complete(info);
  return true;
}

const peernet::NodeId& MemoryEndpoint::nodeId() const { return key_.publicKey(); }

asio::awaitable<std::shared_ptr<peernet::Connection>> MemoryEndpoint::accept() {
  auto next = co_await incoming_.next();
  co_return next ? *next : nullptr;
}

// Only the node id of addr is used; its addresses play no part. An unknown node, a protocol it
// does not offer and a closed target give the same error.
asio::awaitable<std::shared_ptr<peernet::Connection>> MemoryEndpoint::connect(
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

std::vector<asio::ip::udp::endpoint> MemoryEndpoint::localAddresses() const {
  return {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_)};
}

asio::awaitable<void> MemoryEndpoint::close() {
  closeNow();
  // The endpoint is fully closed by now; the flag only keeps the caller waiting, to imitate a
  // close that hangs.
  if (closeNeverCompletes) {
    Completion<void> never;
    co_await never.wait();
  }
}

// The closed check and the insertion share one lock, so a connection is either refused or in the
// list that closeNow() copies.
bool MemoryEndpoint::deliver(std::shared_ptr<MemoryConnection> connection) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  connections_.push_back(connection);
  incoming_.push(std::move(connection));
  return true;
}

bool MemoryEndpoint::offers(const std::string& alpn) const {
  return std::find(alpns_.begin(), alpns_.end(), alpn) != alpns_.end();
}

std::vector<std::shared_ptr<MemoryConnection>> MemoryEndpoint::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void MemoryEndpoint::closeNow() {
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

std::shared_ptr<MemoryNetwork> MemoryNetwork::make() { return std::make_shared<MemoryNetwork>(); }

// The returned function holds the network alive. It ignores the executor, the bind address and the
// options.
EndpointBinder MemoryNetwork::binder() {
  auto self = shared_from_this();
  return [self](asio::any_io_executor, peernet::SecretKey key, std::vector<std::string> alpns,
                std::optional<asio::ip::udp::endpoint>,
                peernet::EndpointOptions) -> asio::awaitable<std::shared_ptr<peernet::Endpoint>> {
    co_return self->bind(std::move(key), std::move(alpns));
  };
}

std::shared_ptr<MemoryEndpoint> MemoryNetwork::bind(peernet::SecretKey key,
                                                    std::vector<std::string> alpns) {
  std::lock_guard lock(mutex_);
  auto endpoint = std::make_shared<MemoryEndpoint>(shared_from_this(), key, std::move(alpns),
                                                   static_cast<std::uint16_t>(40000 + bound_));
  ++bound_;
  // Binding the same key again replaces the entry, so later lookups reach the newer endpoint.
  endpoints_[key.publicKey()] = endpoint;
  return endpoint;
}

// The map does not own its endpoints: one that has been destroyed yields null, just like an
// unknown id.
std::shared_ptr<MemoryEndpoint> MemoryNetwork::find(const peernet::NodeId& id) const {
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(id);
  return it == endpoints_.end() ? nullptr : it->second.lock();
}

}  // namespace vesk::test
