// The token bucket that bounds replies to strangers and the work spent on
// their discovery datagrams: a burst of `rate`, then `rate` a second.

#include <gtest/gtest.h>

#include <PeerNet/detail/RateLimit.hpp>

using peernet::detail::RateLimit;
using namespace std::chrono_literals;

namespace {

int allowedAt(RateLimit& limit, RateLimit::Clock::time_point at, int tries) {
  int allowed = 0;
  for (int i = 0; i < tries; ++i) allowed += limit.allow(at);
  return allowed;
}

}  // namespace

TEST(RateLimitTest, ABurstOfTheRateThenTheRateOverTime) {
  auto t0 = RateLimit::Clock::now();
  RateLimit limit(200, t0);
  EXPECT_EQ(allowedAt(limit, t0, 1000), 200);
  EXPECT_EQ(allowedAt(limit, t0 + 100ms, 1000), 20);
  EXPECT_EQ(allowedAt(limit, t0 + 600ms, 1000), 100);
  // An idle spell refills the bucket, never past one burst.
  EXPECT_EQ(allowedAt(limit, t0 + 60s, 1000), 200);
  // A time before the last one (a caller's older reading of the clock) adds
  // nothing.
  EXPECT_EQ(allowedAt(limit, t0 + 30s, 1000), 0);
}
