#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk {

// A smoothed estimate of a transfer's speed in bytes per second, fed with
// samples of the byte counter. A plain value; equal when the anchor and the
// estimate are equal.
//
// Samples closer than half a second to the last accepted one are absorbed
// into the next accepted interval; a counter that goes backwards is ignored.
// Byte counts may come from a peer, so no count, however extreme, makes the
// arithmetic overflow: differences are taken exactly (they always fit in 64
// unsigned bits) before they are turned into doubles.
class TransferRate {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Nothing measured yet.
  TransferRate() = default;

  // One sample: `bytes` counted at wall-clock time `at`. The first sample only
  // sets the anchor; later ones at least 0.5 s after the anchor and not
  // below it update the estimate (weight 0.3 for the new interval's rate,
  // 0.7 for the old estimate) and move the anchor.
  void record(std::int64_t bytes, WallTime at);

  // Seconds left for the `of - bytes` bytes still to come (never negative),
  // or absent without a positive estimate.
  std::optional<double> remaining(std::int64_t bytes, std::int64_t of) const;

  std::optional<double> bytesPerSecond() const { return bytesPerSecond_; }

  bool operator==(const TransferRate&) const = default;

 private:
  std::optional<std::int64_t> lastBytes_;
  std::optional<WallTime> lastTime_;
  std::optional<double> bytesPerSecond_;
};

}  // namespace vesk
