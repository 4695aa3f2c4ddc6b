#include <VeskKit/TransferRate.hpp>

namespace vesk {

namespace {

// later − earlier for later ≥ earlier, exact even when it does not fit in a
// signed 64-bit integer (the unsigned difference of two's-complement values
// is the true one when it is known to be non-negative).
double nonNegativeDifference(std::int64_t later, std::int64_t earlier) {
  if (later <= earlier) return 0;
  std::int64_t signedDifference = 0;
  if (!__builtin_sub_overflow(later, earlier, &signedDifference)) return double(signedDifference);
  return double(std::uint64_t(later) - std::uint64_t(earlier));
}

// t − anchor in seconds, also for time points so far apart that their tick
// difference overflows.
double secondsBetween(TransferRate::WallTime anchor, TransferRate::WallTime t) {
  using Seconds = std::chrono::duration<double>;
  auto a = anchor.time_since_epoch().count();
  auto b = t.time_since_epoch().count();
  decltype(a) ticks = 0;
  if (!__builtin_sub_overflow(b, a, &ticks)) {
    return std::chrono::duration_cast<Seconds>(TransferRate::WallTime::duration(ticks)).count();
  }
  double magnitude = b > a ? nonNegativeDifference(b, a) : nonNegativeDifference(a, b);
  using Period = TransferRate::WallTime::period;
  double seconds = magnitude * double(Period::num) / double(Period::den);
  return b > a ? seconds : -seconds;
}

}  // namespace

void TransferRate::record(std::int64_t bytes, WallTime at) {
  if (!lastBytes_ || !lastTime_) {
    lastBytes_ = bytes;
    lastTime_ = at;
    return;
  }
  double dt = secondsBetween(*lastTime_, at);
  // Written so that a NaN interval is rejected as well.
  if (!(dt >= 0.5) || bytes < *lastBytes_) return;
  double rate = nonNegativeDifference(bytes, *lastBytes_) / dt;
  bytesPerSecond_ = bytesPerSecond_ ? 0.3 * rate + 0.7 * *bytesPerSecond_ : rate;
  lastBytes_ = bytes;
  lastTime_ = at;
}

std::optional<double> TransferRate::remaining(std::int64_t bytes, std::int64_t of) const {
  if (!bytesPerSecond_ || !(*bytesPerSecond_ > 0)) return std::nullopt;
  return nonNegativeDifference(of, bytes) / *bytesPerSecond_;
}

}  // namespace vesk
