#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Keeps the machine from idle sleep while something worth finishing runs.
// begin() takes an activity; it lasts until its handle is destroyed. Calls
// may come from any thread; an implementation that cannot keep the machine
// awake returns a handle that does nothing.
class SystemActivity {
 public:
  // Ends the activity when destroyed.
  class Handle {
   public:
    virtual ~Handle() = default;
  };

  virtual ~SystemActivity() = default;

  // Never fails; `reason` says why, for whoever lists what holds the machine
  // awake.
  virtual std::unique_ptr<Handle> begin(std::string_view reason) = 0;

  // The logind idle inhibitor over the system bus, when the bus is reachable
  // (LogindSystemActivity.cpp); otherwise one that does nothing.
  static std::shared_ptr<SystemActivity> system();
};

// Counts activities, for tests.
class CountingSystemActivity final : public SystemActivity {
 public:
  std::unique_ptr<Handle> begin(std::string_view reason) override;

  int begun() const { return state_->begun.load(); }
  int ended() const { return state_->ended.load(); }
  // Activities begun and not yet ended.
  int held() const { return begun() - ended(); }
  std::vector<std::string> reasons() const;

 private:
  struct State {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    mutable std::mutex mutex;
    std::vector<std::string> reasons;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vesk
