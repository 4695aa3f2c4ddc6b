#include <gtest/gtest.h>

#include <PeerNet/detail/StackClock.hpp>
#include <optional>

namespace {

using peernet::detail::StackClock;

// Tick readings the test sets by hand; it counts how often they are read.
std::uint64_t now = 0;
int readings = 0;
std::uint64_t readNow() {
  ++readings;
  return now;
}

struct StackClockTest : ::testing::Test {
  void SetUp() override {
    now = 0;
    readings = 0;
  }
};

// Time inside a call counts, less what a reading costs; its callbacks' time
// does not.
TEST_F(StackClockTest, CountsTheStackButNotItsCallbacks) {
  StackClock clock(true, &readNow, 2);
  {
    now = 100;
    StackClock::Call call(clock);
    now = 130;
    {
      StackClock::Callback ours;
      now = 500;  // the endpoint's own work
    }
    now = 540;
  }
  EXPECT_EQ(clock.totalTicks(), (30 - 2) + (40 - 2));
  EXPECT_EQ(clock.total().count(), 66);
  {
    now = 1000;
    StackClock::Call call(clock);
    now = 1001;  // shorter than a reading: nothing
  }
  EXPECT_EQ(clock.totalTicks(), 66u);
}

TEST_F(StackClockTest, CallbacksOutsideACallCountNothing) {
  StackClock clock(true, &readNow, 0);
  {
    now = 10;
    StackClock::Callback ours;
    now = 90;
  }
  EXPECT_EQ(clock.totalTicks(), 0u);
  // Nor do they leave the clock running into a later call.
  {
    now = 100;
    StackClock::Call call(clock);
    now = 110;
  }
  EXPECT_EQ(clock.totalTicks(), 10u);
}

// A call for another connection made from inside a call: each clock gets
// its own share.
TEST_F(StackClockTest, NestedCallsChargeTheirOwnClocks) {
  StackClock outer(true, &readNow, 0), inner(true, &readNow, 0);
  {
    now = 0;
    StackClock::Call a(outer);
    now = 5;
    {
      StackClock::Call b(inner);
      now = 25;
    }
    now = 30;
  }
  EXPECT_EQ(outer.totalTicks(), 10u);
  EXPECT_EQ(inner.totalTicks(), 20u);
}

TEST_F(StackClockTest, AClockThatIsOffNeverReadsTheTicks) {
  StackClock clock(false, &readNow, 0);
  {
    StackClock::Call call(clock);
    now = 50;
    StackClock::Callback ours;
    now = 80;
  }
  EXPECT_EQ(readings, 0);
  EXPECT_EQ(clock.total().count(), 0);
}

// With the real counter, the time comes out in nanoseconds of the steady
// clock: no more than passed.
TEST_F(StackClockTest, RealTicksBecomeNanosecondsNoLongerThanPassed) {
  auto start = std::chrono::steady_clock::now();
  StackClock clock(true);
  volatile std::uint64_t sink = 0;
  for (int i = 0; i < 1000; ++i) {
    StackClock::Call call(clock);
    for (int j = 0; j < 1000; ++j) sink = sink + j;
  }
  auto passed = std::chrono::steady_clock::now() - start;
  EXPECT_GT(clock.total().count(), 0);
  EXPECT_LE(clock.total(), passed);
}

}  // namespace
