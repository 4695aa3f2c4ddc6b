#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace peernet::detail {

// Time for the port mapper's own thread, which waits between renewals by
// blocking. A test drives it by hand.
class PortMapperClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~PortMapperClock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until `deadline`, or until interrupt() is called (then, and at
  // every later call, it returns at once). True when the deadline came.
  virtual bool sleepUntil(TimePoint deadline) = 0;
  // Thread-safe; for good.
  virtual void interrupt() = 0;
};

class SteadyPortMapperClock final : public PortMapperClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, deadline, [&] { return interrupted_; });
  }
  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    wake_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

}  // namespace peernet::detail
