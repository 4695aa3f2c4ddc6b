/*
 * Refills tokens from the time passed between calls rather than by a timer, and takes no lock, so
 * callers must not overlap.
 */
#pragma once

#include <algorithm>
#include <chrono>

namespace peernet::detail {

// A token bucket: `rate` events per second, bursts of `rate`.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimit(double rate, Clock::time_point now = Clock::now())
      : rate_(rate), tokens_(rate), last_(now) {}

  bool allow(Clock::time_point now = Clock::now()) {
    if (now > last_) {
      // At rate 5, half a second after running empty adds 2.5 tokens: two calls pass, the third
      // finds 0.5.
      tokens_ =
          std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
      last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_, tokens_;
  Clock::time_point last_;
};

}  // namespace peernet::detail
