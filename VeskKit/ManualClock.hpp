#pragma once

#include <VeskKit/Clock.hpp>
#include <VeskKit/Completion.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk {

// A clock for tests: time moves only when advance() is called, which wakes
// every sleeper whose deadline has come, in deadline order.
//
// What a woken sleeper goes on to do runs later, on its own executor, so
// "nothing has happened yet" right after an advance proves nothing. After an
// advance that must not fire yet, check an exact signal instead: that it woke
// no one, and what each sleeper has left (`remaining()`).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'700'000'000)));

  MonotonicInstant now() const override;
  WallTime wallNow() const override;
  asio::awaitable<void> sleep(Duration duration, CancellationToken token = {}) override;

  // Returns how many sleepers it woke.
  std::size_t advance(Duration by);
  void setWallTime(WallTime wall);

  std::size_t sleeperCount() const;
  // How long each sleeper still has to sleep, shortest first.
  std::vector<Duration> remaining() const;
  // Blocks the calling (test) thread until at least `count` sleepers wait, so
  // a test advances time only once the code under test is really asleep.
  // Returns false if that does not happen within `limit` of real time.
  bool waitForSleepers(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Sleeper {
    MonotonicInstant deadline;
    std::unique_ptr<detail::ErasedHandler<bool>> waiter;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  MonotonicInstant now_{};
  Duration wallOffset_{};
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

}  // namespace vesk
