#pragma once

// A sender stalled mid-stream on purpose: the node's transfer streams, with
// the sending half of the first `gatedCount` opened streams holding every
// write once `limit` bytes went through, until released.

#include <VeskKit/Completion.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <atomic>
#include <limits>
#include <memory>

namespace vesk::test {

class GatedSendStream final : public peernet::SendStream {
 public:
  GatedSendStream(std::shared_ptr<peernet::SendStream> inner, std::size_t limit,
                  Completion<void> reached, Completion<void> release)
      : inner_(std::move(inner)), limit_(limit), reached_(reached), release_(release) {}

  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override {
    if (passed_ >= limit_) {
      reached_.complete();
      co_await release_.wait();
    }
    passed_ += data.size();
    co_await inner_->writeAll(data);
  }
  asio::awaitable<void> finish() override { co_await inner_->finish(); }
  void reset(std::uint64_t code) override { inner_->reset(code); }

 private:
  std::shared_ptr<peernet::SendStream> inner_;
  std::size_t limit_;
  std::size_t passed_ = 0;
  Completion<void> reached_;
  Completion<void> release_;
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

  asio::awaitable<std::shared_ptr<TransferChannel>> openTransfer(std::string to,
                                                                 TransferHeader header) override {
    auto opening = inner_->openTransfer(std::move(to), header);
    auto channel = co_await std::move(opening);
    if (ungated_.fetch_sub(1) <= 0) co_return channel;
    auto gated = std::make_shared<GatedSendStream>(channel->sendStream(), limit_, reached, release);
    co_return std::make_shared<TransferChannel>(channel->connection(),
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
};

}  // namespace vesk::test
