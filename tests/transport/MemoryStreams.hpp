#pragma once

// In-memory transfer streams for the transport's tests: a bounded byte pipe
// behind peernet's stream interfaces (so writes wait for the reader, as flow
// control makes them on a real connection), a connection whose close() breaks
// both directions at once, and a TransferStreams that pairs one transport's
// openTransfer with another's expectTransfer. A test can also take either end
// itself, to play a sender or receiver that misbehaves.

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/TransferChannel.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

// One direction of bytes with room for `capacity` of them.
class MemoryPipe {
 public:
  explicit MemoryPipe(std::size_t capacity = 256 * 1024) : capacity_(capacity) {}

  asio::awaitable<void> write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      std::optional<Completion<void>> wait;
      {
        std::lock_guard lock(mutex_);
        if (broken_)
          throw peernet::Error(peernet::Error::Kind::connectionLost, "connection closed");
        if (finished_) throw peernet::Error(peernet::Error::Kind::closed, "stream finished");
        auto room = capacity_ - bytes_.size();
        if (room == 0) {
          wait = waitLocked();
        } else {
          auto n = std::min(room, data.size());
          bytes_.insert(bytes_.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
          data = data.subspan(n);
          totalWritten_ += n;
          wakeLocked();
        }
      }
      if (wait) co_await wait->wait();
    }
  }

  asio::awaitable<void> finish() {
    std::lock_guard lock(mutex_);
    if (broken_) throw peernet::Error(peernet::Error::Kind::connectionLost, "connection closed");
    finished_ = true;
    wakeLocked();
    co_return;
  }

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) {
    for (;;) {
      std::optional<Completion<void>> wait;
      {
        std::lock_guard lock(mutex_);
        if (broken_)
          throw peernet::Error(peernet::Error::Kind::connectionLost, "connection closed");
        if (!bytes_.empty()) {
          auto n = std::min(out.size(), bytes_.size());
          std::copy_n(bytes_.begin(), n, out.begin());
          bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(n));
          wakeLocked();
          co_return n;
        }
        if (finished_) co_return 0;
        wait = waitLocked();
      }
      co_await wait->wait();
    }
  }

  // Completes once `written` bytes went in and `buffered` or fewer wait to
  // be read.
  asio::awaitable<void> waitUntil(std::size_t written, std::size_t buffered) {
    for (;;) {
      std::optional<Completion<void>> wait;
      {
        std::lock_guard lock(mutex_);
        if (totalWritten_ >= written && bytes_.size() <= buffered) co_return;
        wait = waitLocked();
      }
      co_await wait->wait();
    }
  }

  // Breaks the pipe: pending and later operations fail.
  void breakPipe() {
    std::lock_guard lock(mutex_);
    broken_ = true;
    wakeLocked();
  }

  bool isBroken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  bool isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::size_t totalWritten() const {
    std::lock_guard lock(mutex_);
    return totalWritten_;
  }

 private:
  Completion<void> waitLocked() {
    waiters_.emplace_back();
    return waiters_.back();
  }
  void wakeLocked() {
    for (auto& waiter : waiters_) waiter.complete();
    waiters_.clear();
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<std::uint8_t> bytes_;
  bool finished_ = false;
  bool broken_ = false;
  std::size_t totalWritten_ = 0;
  std::vector<Completion<void>> waiters_;
};

class MemorySendStream final : public peernet::SendStream {
 public:
  explicit MemorySendStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override {
    co_await pipe_->write(data);
  }
  asio::awaitable<void> finish() override { co_await pipe_->finish(); }
  void reset(std::uint64_t) override { pipe_->breakPipe(); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryRecvStream final : public peernet::RecvStream {
 public:
  explicit MemoryRecvStream(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) override {
    co_return co_await pipe_->readSome(out);
  }
  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t max) override {
    std::vector<std::uint8_t> out(max);
    auto n = co_await pipe_->readSome(out);
    out.resize(n);
    co_return out;
  }
  asio::awaitable<void> readExact(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      auto n = co_await pipe_->readSome(out);
      if (n == 0) throw peernet::Error(peernet::Error::Kind::finishedEarly, "finished early");
      out = out.subspan(n);
    }
  }
  void stop(std::uint64_t) override { pipe_->breakPipe(); }

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

// Both ends of one transfer connection share it: closing either breaks the
// pipe, as closing a QUIC connection fails every pending stream operation.
class MemoryConnection final : public peernet::Connection {
 public:
  MemoryConnection(std::shared_ptr<MemoryPipe> pipe, peernet::NodeId remote)
      : pipe_(std::move(pipe)), remote_(std::move(remote)) {}

  const peernet::NodeId& remoteNodeId() const override { return remote_; }
  const std::string& alpn() const override { return alpn_; }
  asio::awaitable<peernet::BiStream> openBi() override { throw unsupported(); }
  asio::awaitable<peernet::BiStream> acceptBi() override { throw unsupported(); }
  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(mutex_);
    if (!closeInfo_)
      closeInfo_ = peernet::CloseInfo{peernet::CloseInfo::Kind::application, false, code,
                                      std::string(reason)};
    pipe_->breakPipe();
  }
  asio::awaitable<peernet::CloseInfo> closed() override { throw unsupported(); }
  std::optional<peernet::CloseInfo> closeInfo() const override {
    std::lock_guard lock(mutex_);
    return closeInfo_;
  }
  std::vector<peernet::PathInfo> paths() const override { return {}; }
  peernet::ConnectionStats stats() const override { return {}; }

 private:
  static peernet::Error unsupported() {
    return peernet::Error(peernet::Error::Kind::closed, "not supported by the test connection");
  }

  mutable std::mutex mutex_;
  std::shared_ptr<MemoryPipe> pipe_;
  peernet::NodeId remote_;
  std::string alpn_ = "vesk/blobs/1";
  std::optional<peernet::CloseInfo> closeInfo_;
};

// The two ends of one in-memory transfer stream.
struct MemoryLink {
  std::shared_ptr<MemoryPipe> pipe;
  std::shared_ptr<TransferChannel> sender;
  std::shared_ptr<TransferChannel> receiver;

  static MemoryLink make(const TransferHeader& header, const peernet::NodeId& senderId,
                         const peernet::NodeId& receiverId, std::size_t capacity = 256 * 1024) {
    MemoryLink link;
    link.pipe = std::make_shared<MemoryPipe>(capacity);
    // The receiver never writes; its half goes nowhere.
    auto back = std::make_shared<MemoryPipe>(capacity);
    auto senderConnection = std::make_shared<MemoryConnection>(link.pipe, receiverId);
    auto receiverConnection = std::make_shared<MemoryConnection>(link.pipe, senderId);
    link.sender = std::make_shared<TransferChannel>(
        senderConnection,
        peernet::BiStream{std::make_shared<MemorySendStream>(link.pipe),
                          std::make_shared<MemoryRecvStream>(back)},
        receiverId.toString(), header);
    link.receiver = std::make_shared<TransferChannel>(
        receiverConnection,
        peernet::BiStream{std::make_shared<MemorySendStream>(back),
                          std::make_shared<MemoryRecvStream>(link.pipe)},
        senderId.toString(), header);
    return link;
  }
};

}  // namespace vesk::test

namespace vesk::test {

// A TransferStreams shared by a sending and a receiving transport: a stream
// opened for a transfer id goes to the receive that waits for that id. A
// stream that finds no waiter is dropped, as the node closes it.
class MemoryTransferStreams final : public TransferStreams {
 public:
  MemoryTransferStreams()
      : senderId_(peernet::SecretKey::generate().publicKey()),
        receiverId_(peernet::SecretKey::generate().publicKey()) {}

  const peernet::NodeId& senderId() const { return senderId_; }
  const peernet::NodeId& receiverId() const { return receiverId_; }

  // The next openTransfer fails with `error` instead of opening.
  void failNextOpen(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    openFailure_ = std::move(error);
  }
  // Pipe capacity of later links; small values make writers wait early.
  void setCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
  }

  std::size_t opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  // Every link opened so far, oldest first.
  std::vector<MemoryLink> links() const {
    std::lock_guard lock(mutex_);
    return links_;
  }

  // Completes once a receive waits for `transferId`.
  asio::awaitable<void> waitForWaiter(Uuid transferId) {
    for (;;) {
      Completion<void> changed;
      {
        std::lock_guard lock(mutex_);
        if (waiters_.count(transferId)) co_return;
        changes_.push_back(changed);
      }
      co_await changed.wait();
    }
  }

  asio::awaitable<std::shared_ptr<TransferChannel>> openTransfer(std::string to,
                                                                 TransferHeader header) override {
    std::optional<Completion<Incoming>> waiter;
    MemoryLink link;
    {
      std::lock_guard lock(mutex_);
      ++opens_;
      lastPeer_ = to;
      if (openFailure_) std::rethrow_exception(std::exchange(openFailure_, nullptr));
      link = MemoryLink::make(header, senderId_, receiverId_, capacity_);
      links_.push_back(link);
      auto found = waiters_.find(header.transferId);
      if (found != waiters_.end()) {
        waiter = found->second;
        waiters_.erase(found);
      }
    }
    if (waiter) {
      waiter->complete({link.receiver, header.resumeOffset});
    } else {
      link.receiver->close();
    }
    co_return link.sender;
  }

  asio::awaitable<Incoming> expectTransfer(Uuid transferId, std::string from, Duration,
                                           CancellationToken cancellation,
                                           Completion<void> registered) override {
    // Like the node, register only after a hop to another turn of the loop.
    auto executor = co_await asio::this_coro::executor;
    auto hop = asio::post(executor, asio::use_awaitable);
    co_await std::move(hop);
    Completion<Incoming> completion;
    std::vector<Completion<void>> changes;
    {
      std::lock_guard lock(mutex_);
      lastExpectedFrom_ = from;
      waiters_.emplace(transferId, completion);
      changes.swap(changes_);
    }
    for (auto& change : changes) change.complete();
    registered.complete();
    auto registration = cancellation.onCancel([this, transferId, completion] {
      {
        std::lock_guard lock(mutex_);
        auto found = waiters_.find(transferId);
        if (found != waiters_.end()) waiters_.erase(found);
      }
      completion.fail(CancellationError());
    });
    co_return co_await completion.wait();
  }

  std::string lastPeer() const {
    std::lock_guard lock(mutex_);
    return lastPeer_;
  }
  std::string lastExpectedFrom() const {
    std::lock_guard lock(mutex_);
    return lastExpectedFrom_;
  }

 private:
  mutable std::mutex mutex_;
  peernet::NodeId senderId_;
  peernet::NodeId receiverId_;
  std::exception_ptr openFailure_;
  std::size_t capacity_ = 256 * 1024;
  std::size_t opens_ = 0;
  std::string lastPeer_;
  std::string lastExpectedFrom_;
  std::vector<MemoryLink> links_;
  std::map<Uuid, Completion<Incoming>> waiters_;
  std::vector<Completion<void>> changes_;
};

}  // namespace vesk::test
