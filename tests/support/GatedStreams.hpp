#pragma once

// A sender stalled mid-stream on purpose: the node's transfer streams, with
// the sending half of the first `gatedCount` opened streams holding every
// write once `limit` bytes went through, until released. With `lose` set
// (for `silent`, before the stream opens), the released writes fail as over
// a lost connection instead.

#include <VeskKit/Completion.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/VeskError.hpp>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::test {

// How a gated stream's writes fail once released after `lose` was set.
enum class Loss {
  none,
  // The peer hears nothing more: its receive waits on, as across a
  // connection that died without a word.
  silent,
  // The peer's receive fails at once.
  reset,
};

class GatedSendStream final : public peernet::SendStream {
 public:
  GatedSendStream(std::shared_ptr<peernet::SendStream> inner, std::size_t limit,
                  Completion<void> reached, Completion<void> release,
                  std::shared_ptr<std::atomic<Loss>> loss)
      : inner_(std::move(inner)),
        limit_(limit),
        reached_(reached),
        release_(release),
        loss_(std::move(loss)) {}

  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override {
    if (passed_ >= limit_) {
      reached_.complete();
      co_await release_.wait();
      if (const auto loss = loss_->load(); loss != Loss::none) {
        if (loss == Loss::reset) inner_->reset(0);
        throw VeskError::transport("connection lost");
      }
    }
    passed_ += data.size();
    co_await inner_->writeAll(data);
  }
  asio::awaitable<void> finish() override { co_await inner_->finish(); }
  void reset(std::uint64_t code) override {
    if (loss_->load() != Loss::silent) inner_->reset(code);
  }

 private:
  std::shared_ptr<peernet::SendStream> inner_;
  std::size_t limit_;
  std::size_t passed_ = 0;
  Completion<void> reached_;
  Completion<void> release_;
  std::shared_ptr<std::atomic<Loss>> loss_;
};

class GatedStreams final : public TransferStreams {
 public:
  GatedStreams(std::shared_ptr<TransferStreams> inner, std::size_t limit,
               int gatedCount = std::numeric_limits<int>::max())
      : inner_(std::move(inner)), limit_(limit), ungated_(gatedCount) {}

  // Completed when a gated stream first holds a write; completing `release`
  // lets every gated stream go on.
  Completion<void> reached;
  Completion<void> release;
  std::shared_ptr<std::atomic<Loss>> lose = std::make_shared<std::atomic<Loss>>(Loss::none);

  asio::awaitable<std::shared_ptr<TransferChannel>> openTransfer(std::string to,
                                                                 TransferHeader header) override {
    auto opening = inner_->openTransfer(std::move(to), header);
    auto channel = co_await std::move(opening);
    if (ungated_.fetch_sub(1) <= 0) co_return channel;
    auto gated =
        std::make_shared<GatedSendStream>(channel->sendStream(), limit_, reached, release, lose);
    auto connection = channel->connection();
    if (lose->load() == Loss::silent) {
      // Nothing the sender does reaches the peer any more, a close neither:
      // the stream stays open for as long as the test runs.
      std::lock_guard lock(mutex_);
      kept_.push_back(channel);
      connection = nullptr;
    }
    co_return std::make_shared<TransferChannel>(connection,
                                                peernet::BiStream{gated, channel->recvStream()},
                                                channel->peer(), channel->header());
  }
  asio::awaitable<Incoming> expectTransfer(Uuid transferId, std::string from, Duration timeout,
                                           CancellationToken cancellation,
                                           Completion<void> registered) override {
    auto waiting =
        inner_->expectTransfer(transferId, std::move(from), timeout, cancellation, registered);
    co_return co_await std::move(waiting);
  }

 private:
  std::shared_ptr<TransferStreams> inner_;
  std::size_t limit_;
  std::atomic<int> ungated_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<TransferChannel>> kept_;
};

}  // namespace vesk::test
