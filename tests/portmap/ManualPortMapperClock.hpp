#pragma once

#include <PeerNet/detail/PortMapperClock.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

// The port mapper's clock, moved by the test. The mapper's thread blocks in
// sleepUntil() until advance() reaches its deadline.
class ManualPortMapperClock final : public peernet::detail::PortMapperClock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    if (interrupted_) return false;
    if (deadline <= now_) return true;
    deadlines_.push_back(deadline);
    changed_.notify_all();
    changed_.wait(lock, [&] { return interrupted_ || now_ >= deadline; });
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    changed_.notify_all();
    return !interrupted_;
  }

  void interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

  // Blocks the test until the mapper sleeps towards a deadline still to
  // come; returns how long it has left, or nullopt if it does not sleep
  // within `limit` of real time.
  std::optional<std::chrono::seconds> waitForSleeper(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    auto pending = [&] {
      return std::any_of(deadlines_.begin(), deadlines_.end(),
                         [&](TimePoint d) { return d > now_; });
    };
    if (!changed_.wait_for(lock, limit, pending)) return std::nullopt;
    auto d = *std::max_element(deadlines_.begin(), deadlines_.end());
    return std::chrono::duration_cast<std::chrono::seconds>(d - now_);
  }

  std::size_t sleeperCount() const {
    std::lock_guard lock(mutex_);
    return deadlines_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<TimePoint> deadlines_;
  bool interrupted_ = false;
};
