#include <VeskKit/CancellationError.hpp>
#include <VeskKit/ManualClock.hpp>

#include <algorithm>
#include <vector>

namespace vesk {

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
  return WallTime(std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch() + wallOffset_));
}

void ManualClock::setWallTime(WallTime wall) {
  std::lock_guard lock(mutex_);
  wallOffset_ = std::chrono::duration_cast<Duration>(wall.time_since_epoch()) -
                std::chrono::duration_cast<Duration>(now_.time_since_epoch());
}

asio::awaitable<void> ManualClock::sleep(Duration duration, CancellationToken token) {
  token.throwIfCancelled();
  if (duration <= Duration::zero()) co_return;
  Completion<void> done;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    sleepers_.emplace(id, Sleeper{now_ + duration, done});
  }
  changed_.notify_all();
  auto registration = token.onCancel([this, id, done] {
    {
      std::lock_guard lock(mutex_);
      sleepers_.erase(id);
    }
    done.fail(CancellationError());
  });
  co_await done.wait();
}

void ManualClock::advance(Duration by) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->second.deadline <= now_) {
        due.push_back(it->second);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
  for (auto& sleeper : due) sleeper.done.complete();
  changed_.notify_all();
}

std::size_t ManualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

}  // namespace vesk
