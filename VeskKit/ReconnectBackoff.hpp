#pragma once

#include <cstdint>

namespace vesk {

// Exponential backoff with jitter for redialling one peer: the n-th delay
// (from 0) is min(ceiling, base * 2^n) seconds, scaled by a factor in
// [1 - jitter, 1 + jitter] chosen by the caller's randomness.
class ReconnectBackoff {
 public:
  ReconnectBackoff(double base, double ceiling, double jitter)
      : base_(base), ceiling_(ceiling), jitter_(jitter) {}

  double base() const { return base_; }
  double ceiling() const { return ceiling_; }
  double jitter() const { return jitter_; }

  // The next delay in seconds, never negative; advances the attempt count.
  // `randomness` is expected in [-1, 1].
  double nextDelay(double randomness);
  // The next delay starts again from `base`.
  void reset() { attempt_ = 0; }

  bool operator==(const ReconnectBackoff&) const = default;

 private:
  double base_;
  double ceiling_;
  double jitter_;
  std::int64_t attempt_ = 0;
};

}  // namespace vesk
