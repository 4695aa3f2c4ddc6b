#pragma once

// The kinds of time the system reads, apart from the clock that reads them,
// for code (such as the stored-file formats) that only holds times.

#include <chrono>
#include <cstdint>

namespace vesk {

// Monotonic time that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using MonotonicInstant = BootClock::time_point;
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

}  // namespace vesk
