/*
 * Checks that sleeps end at the right moment and that cancelling ends them early. The clock tests
 * spawn coroutines that sleep, wait until a manual clock has registered them, and only then
 * advance it or cancel the job. A coroutine reports back through a completion, and the test thread
 * blocks on that through the runtime. The last tests cover a job tied to a weak owner and the
 * lifetime of cancellation callbacks.
 */
#include <gtest/gtest.h>

#include <VeskKit/Job.hpp>
#include <VeskKit/ManualClock.hpp>
#include <VeskKit/Runtime.hpp>
#include <atomic>
#include <chrono>

namespace vesk {
namespace {

using namespace std::chrono_literals;

enum class Outcome { none, woke, cancelled, other };

struct SleepProbe {
  Completion<Outcome> outcome;
  Job job;
};

SleepProbe startSleeper(Runtime& runtime, Clock& clock, Duration duration) {
  SleepProbe probe;
  // The coroutine captures this copy, and its result is read through the returned probe, so both
  // copies must share one state.
  auto outcome = probe.outcome;
  // The clock is captured by reference and has to outlive the job.
  probe.job =
      Job::spawn(runtime.executor(),
                 [&clock, duration, outcome](CancellationToken token) -> asio::awaitable<void> {
                   // Each way out of the sleep completes the outcome, so a test blocked on it gets
                   // an answer instead of hanging on an unexpected exception.
                   try {
                     co_await clock.sleep(duration, token);
                     outcome.complete(Outcome::woke);
                   } catch (const CancellationError&) {
                     outcome.complete(Outcome::cancelled);
                   } catch (...) {
                     outcome.complete(Outcome::other);
                   }
                 });
  return probe;
}

TEST(ManualClock, AdvancingSixHundredSecondsWakesASixHundredSecondSleeper) {
  Runtime runtime(2);
  ManualClock clock;
  auto start = clock.now();
  auto probe = startSleeper(runtime, clock, 600s);
  // The coroutine starts on another thread. If the clock moved before the sleep was registered,
  // the 600 s would count from the later time and the sums below would be off.
  ASSERT_TRUE(clock.waitForSleepers(1));

  EXPECT_EQ(clock.advance(599s), 0u);
  EXPECT_EQ(clock.remaining(), std::vector<Duration>{1s});
  EXPECT_FALSE(probe.outcome.isCompleted());

  // 599 s + 1 s lands exactly on the deadline, so a deadline equal to the current time already
  // counts as due.
  EXPECT_EQ(clock.advance(1s), 1u);
  EXPECT_EQ(runtime.blockOn(probe.outcome.wait()), Outcome::woke);
  EXPECT_EQ(clock.now() - start, 600s);
  runtime.blockOn(probe.job.join());
  EXPECT_TRUE(probe.job.isFinished());
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
  // With a single worker the woken coroutines record themselves in wake order; with more they
  // could race for the mutex.
  Runtime runtime(1);
  ManualClock clock;
  std::vector<int> order;
  std::mutex mutex;
  Completion<void> both;
  std::atomic<int> count{0};
  // The longer sleep is spawned first, so waking in spawn order would give 30, 10 and fail the
  // test.
  for (int seconds : {30, 10}) {
    Job::spawn(runtime.executor(), [&, seconds](CancellationToken token) -> asio::awaitable<void> {
      co_await clock.sleep(std::chrono::seconds(seconds), token);
      {
        std::lock_guard lock(mutex);
        order.push_back(seconds);
      }
      if (++count == 2) both.complete();
    });
  }
  ASSERT_TRUE(clock.waitForSleepers(2));
  EXPECT_EQ(clock.remaining(), (std::vector<Duration>{10s, 30s}));
  // One jump passes both deadlines, so the order has to come from the deadlines and not from
  // separate advances.
  EXPECT_EQ(clock.advance(60s), 2u);
  runtime.blockOn(both.wait());
  EXPECT_EQ(order, (std::vector<int>{10, 30}));
  EXPECT_EQ(clock.remaining(), std::vector<Duration>{});
}

TEST(ManualClock, WallClockMovesWithAdvance) {
  ManualClock clock;
  auto wall = clock.wallNow();
  clock.advance(90s);
  EXPECT_EQ(clock.wallNow() - wall, 90s);
}

// The same cancellation contract for both clocks: cancelling the job ends
// its sleep at once, long before the deadline.
class ClockCancellation : public ::testing::TestWithParam<bool> {};

TEST_P(ClockCancellation, CancellingTheJobEndsItsSleepAtOnce) {
  Runtime runtime(2);
  ManualClock manual;
  SystemClock system(runtime.executor());
  // The cast gives both branches the type Clock&; the two clock classes have no common type of
  // their own.
  Clock& clock = GetParam() ? static_cast<Clock&>(system) : manual;

  auto probe = startSleeper(runtime, clock, std::chrono::hours(1));
  // With the system clock the cancel may come before or during the sleep, and either must end as
  // cancelled.
  if (!GetParam()) {
    ASSERT_TRUE(manual.waitForSleepers(1));
  }
  probe.job.cancel();
  EXPECT_EQ(runtime.blockOn(probe.outcome.wait()), Outcome::cancelled);
  runtime.blockOn(probe.job.join());
  EXPECT_TRUE(probe.job.isCancelled());
  if (!GetParam()) {
    // A cancelled sleeper leaves the clock's list at once rather than staying until its deadline.
    EXPECT_EQ(manual.sleeperCount(), 0u);
  }
}

TEST_P(ClockCancellation, SleepingWithAnAlreadyCancelledTokenFails) {
  Runtime runtime(1);
  ManualClock manual;
  SystemClock system(runtime.executor());
  Clock& clock = GetParam() ? static_cast<Clock&>(system) : manual;
  CancellationSource source;
  // Nothing advances the manual clock here, so a sleep that ignored the token would block the test
  // for good.
  source.cancel();
  EXPECT_THROW(runtime.blockOn(clock.sleep(1s, source.token())), CancellationError);
}

INSTANTIATE_TEST_SUITE_P(BothClocks, ClockCancellation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "System" : "Manual"; });

TEST(SystemClock, ShortSleepCompletes) {
  Runtime runtime(1);
  SystemClock clock(runtime.executor());
  auto before = clock.now();
  runtime.blockOn(clock.sleep(5ms));
  EXPECT_GE(clock.now() - before, 5ms);
}

TEST(Job, WeakOwnerGoneBeforeStartMeansNoEffect) {
  asio::io_context context;  // not run yet, so the job cannot start
  std::atomic<bool> ran{false};
  auto owner = std::make_shared<int>(1);
  auto job = Job::spawn(context.get_executor(), std::weak_ptr<int>(owner),
                        [&](std::shared_ptr<int>, CancellationToken) -> asio::awaitable<void> {
                          ran = true;
                          co_return;
                        });
  // This drops the last strong reference before the context runs. The job then finds its owner
  // gone, skips the body and still counts as finished.
  owner.reset();
  context.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(job.isFinished());
}

TEST(Job, CancellationCallbacksRunOnceAndUnregisterWithTheirScope) {
  CancellationSource source;
  int first = 0, second = 0;
  // The returned registration must be kept in a variable, since destroying it unregisters the
  // callback, as the inner scope shows.
  auto keep = source.token().onCancel([&] { ++first; });
  {
    auto dropped = source.token().onCancel([&] { ++second; });
  }
  source.cancel();
  source.cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  int late = 0;
  // Registering on a source that is already cancelled runs the callback at once, so late is 1 with
  // no further cancel.
  auto after = source.token().onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vesk
