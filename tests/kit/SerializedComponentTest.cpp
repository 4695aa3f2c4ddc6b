/*
 * Checks that a component's operations never run at the same moment, yet let others in while one
 * of them waits. Recorder passes each operation's body to serialized() and notes what happens
 * inside. The first test parks a slow operation on a gate and runs a quick one meanwhile; the
 * second has many coroutines increment one counter from several threads and looks for overlaps or
 * lost updates.
 */
#include <gtest/gtest.h>

#include <VeskKit/Completion.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <atomic>
#include <string>
#include <vector>

namespace vesk {
namespace {

// A component whose operations record when they start and end, and whose
// slow operation waits on a completion that the test controls.
class Recorder : public SerializedComponent {
 public:
  explicit Recorder(asio::any_io_executor ex) : SerializedComponent(std::move(ex)) {}

  asio::awaitable<void> slow(Completion<void> started, Completion<void> gate) {
    // This method is no coroutine itself, so its parameters end when it returns; the lambda holds
    // copies of both completions for the body to use later.
    return serialized([this, started, gate]() -> asio::awaitable<void> {
      enter("slow:start");
      started.complete();
      co_await gate.wait();
      enter("slow:end");
    });
  }

  asio::awaitable<int> quick() {
    return serialized([this]() -> asio::awaitable<int> {
      enter("quick");
      co_return ++counter_;
    });
  }

  // A read-modify-write with no wait inside: it must never interleave.
  asio::awaitable<void> increment() {
    return serialized([this]() -> asio::awaitable<void> {
      // The exchange returns the previous value: true means another body was between setting the
      // flag and clearing it.
      if (inside_.exchange(true)) overlapped_ = true;
      ++counter_;
      inside_ = false;
      co_return;
    });
  }

  std::vector<std::string> log() {
    // The test thread reads while workers may still append, so the copy is made under the lock.
    std::lock_guard lock(mutex_);
    return log_;
  }
  int counter() const { return counter_; }
  bool overlapped() const { return overlapped_; }

 private:
  void enter(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }

  std::mutex mutex_;
  std::vector<std::string> log_;
  int counter_ = 0;  // touched only on the strand
  // Atomic, so that the check stays well defined even when bodies do overlap on two threads.
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

TEST(SerializedComponent, LetsAnotherOperationRunWhileOneWaits) {
  Runtime runtime(4);
  Recorder recorder(runtime.executor());
  Completion<void> started, gate, slowDone;

  asio::co_spawn(runtime.executor(), recorder.slow(started, gate),
                 [slowDone](std::exception_ptr) { slowDone.complete(); });
  // Without this wait the quick operation could enter first and the order in the log would be left
  // to chance.
  runtime.blockOn(started.wait());
  // The quick operation completes although the slow one has not finished.
  EXPECT_EQ(runtime.blockOn(recorder.quick()), 1);
  gate.complete();
  runtime.blockOn(slowDone.wait());

  auto log = recorder.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "slow:start");
  EXPECT_EQ(log[1], "quick");
  EXPECT_EQ(log[2], "slow:end");
}

TEST(SerializedComponent, RunsOneOperationAtATime) {
  Runtime runtime(8);
  Recorder recorder(runtime.executor());
  constexpr int callers = 64, perCaller = 50;
  std::atomic<int> finished{0};
  Completion<void> allDone;
  for (int c = 0; c < callers; ++c) {
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < perCaller; ++i) co_await recorder.increment();
        },
        [&](std::exception_ptr) {
          // Each increment yields a different value, so exactly one caller sees 64 and completes.
          // The locals captured by reference stay alive because the test blocks until then.
          if (++finished == callers) allDone.complete();
        });
  }
  runtime.blockOn(allDone.wait());
  // 64 callers times 50 make 3200, and quick() adds its own one: 3201. A lost update would give
  // less.
  EXPECT_EQ(runtime.blockOn(recorder.quick()), callers * perCaller + 1);
  EXPECT_FALSE(recorder.overlapped());
}

}  // namespace
}  // namespace vesk
