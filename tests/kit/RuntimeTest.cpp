#include <gtest/gtest.h>

#include <VeskKit/Runtime.hpp>
#include <VeskKit/TransferPools.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

namespace vesk {
namespace {

// The pools belong to the runtime: stopping it joins their threads, and the
// blocking work already queued (a store's write among it) has run by then.
TEST(Runtime, StopRunsQueuedBlockingWorkAndJoinsThePools) {
  Runtime runtime(2);
  auto pools = runtime.pools();
  ASSERT_NE(pools, nullptr);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  constexpr int tasks = 20;
  for (int i = 0; i < tasks; ++i) {
    asio::post(pools->blocking(), [&, gate] {
      gate.wait();
      ++ran;
    });
  }
  std::thread releaser([&] { release.set_value(); });
  runtime.stop();
  releaser.join();
  EXPECT_EQ(ran.load(), tasks);
}

}  // namespace
}  // namespace vesk
