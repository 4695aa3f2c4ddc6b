#pragma once

#include <VeskKit/Cancellation.hpp>
#include <VeskKit/Time.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <ctime>

namespace vesk {

// The seam through which every component reads time and waits.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual MonotonicInstant now() const = 0;
  virtual WallTime wallNow() const = 0;

  // Suspends for `duration` of monotonic time. Raises CancellationError at
  // once when `token` is, or becomes, cancelled. A non-positive duration
  // returns without waiting (after the cancellation check).
  virtual asio::awaitable<void> sleep(Duration duration, CancellationToken token = {}) = 0;
};

// The real clocks; sleeps are timers on the given executor's context.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  MonotonicInstant now() const override { return BootClock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep(Duration duration, CancellationToken token = {}) override;

 private:
  asio::any_io_executor executor_;
};

}  // namespace vesk
