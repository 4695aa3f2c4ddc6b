#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

namespace peernet::detail {

// A condition to wait on, for coroutines that all run on one strand: a waiter
// checks its condition, then waits; notify() wakes every current waiter. As
// check and wait happen in one turn of the strand, no wake-up is lost.
class Signal {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Signal(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Returns after notify() or at the deadline, whichever comes first.
  asio::awaitable<void> wait(std::optional<TimePoint> deadline = std::nullopt) {
    asio::steady_timer timer(executor_, deadline.value_or(TimePoint::max()));
    waiters_.push_back(&timer);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::erase(waiters_, &timer);
  }

  void notify() {
    for (auto* timer : waiters_) timer->cancel();
  }

 private:
  asio::any_io_executor executor_;
  std::vector<asio::steady_timer*> waiters_;
};

}  // namespace peernet::detail
