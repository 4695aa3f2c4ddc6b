/*
 * Keeps a clock that moves only on request, plus a table of suspended coroutines, both guarded by
 * mutex_. sleep() enters a coroutine in the table with a deadline, and advance() or a cancellation
 * takes it out. Whoever removes an entry under the lock also completes it, so a waiter is
 * completed once.
 */
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/ManualClock.hpp>
#include <algorithm>
#include <vector>

namespace vesk {

// Wall time is stored as an offset from now_, so advancing now_ moves both. With a wallStart of
// 1'700'000'000 s and now_ at 3'600 s, the offset is 1'699'996'400 s.
ManualClock::ManualClock(WallTime wallStart)
    : now_(std::chrono::hours(1)),
      wallOffset_(std::chrono::duration_cast<Duration>(wallStart.time_since_epoch()) -
                  std::chrono::duration_cast<Duration>(now_.time_since_epoch())) {}

MonotonicInstant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return WallTime(
      std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch() + wallOffset_));
}

// Changes the offset alone: now_ and the sleepers' deadlines stay put, so a wall clock jump wakes
// no one.
void ManualClock::setWallTime(WallTime wall) {
  std::lock_guard lock(mutex_);
  wallOffset_ = std::chrono::duration_cast<Duration>(wall.time_since_epoch()) -
                std::chrono::duration_cast<Duration>(now_.time_since_epoch());
}

asio::awaitable<void> ManualClock::sleep(Duration duration, CancellationToken token) {
  token.throwIfCancelled();
  // A zero or negative duration returns without suspending, but only after the check above, so a
  // cancelled token still throws.
  if (duration <= Duration::zero()) co_return;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
  }
  // Whichever of cancellation and registration comes second sees the other:
  // cancel() sets the flag before it runs callbacks, and both sides hold mutex_.
  auto registration = token.onCancel([this, id] {
    std::unique_ptr<detail::ErasedHandler<bool>> waiter;
    {
      std::lock_guard lock(mutex_);
      auto it = sleepers_.find(id);
      if (it == sleepers_.end()) return;
      waiter = std::move(it->second.waiter);
      sleepers_.erase(it);
    }
    // Completed with mutex_ released, so a continuation that calls back into the clock cannot
    // deadlock.
    waiter->complete(std::make_exception_ptr(CancellationError()), false);
  });
  // The sleeper is registered only once the coroutine is suspended, so
  // waitForSleepers() reports sleepers that are really asleep.
  auto initiation = [this, id, duration, token](auto handler) {
    // Once the sleeper is registered, another thread may wake it and end
    // this coroutine, whose frame holds this lambda: nothing captured is
    // read after that.
    auto* clock = this;
    auto waiter = detail::eraseHandler<bool>(std::move(handler));
    {
      std::lock_guard lock(clock->mutex_);
      if (!token.isCancelled()) {
        clock->sleepers_.emplace(id, Sleeper{clock->now_ + duration, std::move(waiter)});
      }
    }
    // Still set only when the token was already cancelled and nothing was registered. The cancel
    // callback finds no entry for this id, so the coroutine must be completed here.
    if (waiter) {
      waiter->complete(std::make_exception_ptr(CancellationError()), false);
      return;
    }
    clock->changed_.notify_all();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, bool)>(
      initiation, asio::use_awaitable);
}

std::size_t ManualClock::advance(Duration by) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->second.deadline <= now_) {
        due.push_back(std::move(it->second));
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The map yields sleepers by id, the order of their sleep() calls, and the stable sort keeps
  // that order for equal deadlines. Ids 0, 1 and 2 due at 5, 2 and 5 s wake as 1, 0, 2.
  std::stable_sort(due.begin(), due.end(),
                   [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
  for (auto& sleeper : due) sleeper.waiter->complete(nullptr, true);
  changed_.notify_all();
  return due.size();
}

std::size_t ManualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::vector<Duration> ManualClock::remaining() const {
  std::vector<Duration> left;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, sleeper] : sleepers_) left.push_back(sleeper.deadline - now_);
  }
  std::sort(left.begin(), left.end());
  return left;
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

}  // namespace vesk
