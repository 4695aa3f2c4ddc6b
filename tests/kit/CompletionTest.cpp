/*
 * Checks that the first completion or failure settles a Completion, and that waiters get that
 * result whether they arrive before or after it. Waits run as coroutines on a Runtime, through
 * blockOn or as futures.
 */
#include <gtest/gtest.h>

#include <VeskKit/Completion.hpp>
#include <VeskKit/Runtime.hpp>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace vesk {
namespace {

TEST(Completion, CompletesExactlyOnceAndIgnoresLaterCompletions) {
  Runtime runtime(2);
  Completion<int> completion;
  EXPECT_TRUE(completion.complete(1));
  EXPECT_FALSE(completion.complete(2));
  EXPECT_FALSE(completion.fail(std::runtime_error("late")));
  EXPECT_EQ(runtime.blockOn(completion.wait()), 1);
  // A second wait gives the value again, so waiting does not use it up.
  EXPECT_EQ(runtime.blockOn(completion.wait()), 1);
}

TEST(Completion, ErrorReachesEveryWaiter) {
  Runtime runtime(4);
  Completion<int> completion;
  auto a = asio::co_spawn(runtime.executor(), completion.wait(), asio::use_future);
  auto b = asio::co_spawn(runtime.executor(), completion.wait(), asio::use_future);
  // The waiters may be suspended or not yet started at this point; both must still get the error.
  completion.fail(std::runtime_error("boom"));
  EXPECT_THROW(a.get(), std::runtime_error);
  EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(Completion, RacingCompletersDeliverOneValue) {
  Runtime runtime(4);
  for (int round = 0; round < 50; ++round) {
    Completion<int> completion;
    auto waiter = asio::co_spawn(runtime.executor(), completion.wait(), asio::use_future);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        if (completion.complete(t)) ++winners;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    auto value = waiter.get();
    // Any of the four threads may win, so only the range 0 to 3 is known.
    EXPECT_GE(value, 0);
    EXPECT_LT(value, 4);
  }
}

TEST(Completion, MoveOnlyValue) {
  Runtime runtime(1);
  Completion<std::unique_ptr<int>> completion;
  completion.complete(std::make_unique<int>(7));
  EXPECT_EQ(*runtime.blockOn(completion.wait()), 7);
}

}  // namespace
}  // namespace vesk
