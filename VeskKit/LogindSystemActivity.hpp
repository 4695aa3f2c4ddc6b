#pragma once

#include <VeskKit/SystemActivity.hpp>
#include <memory>
#include <mutex>
#include <string_view>

namespace vesk {

// Holds logind's idle inhibitor ("idle", mode "block") while an activity
// lasts: logind keeps the machine from idling into sleep until the lock's
// file descriptor is closed. Asks the system bus once; when the bus or
// logind is not there (a container, a machine without systemd), activities
// do nothing and it never asks again.
class LogindSystemActivity final : public SystemActivity {
 public:
  LogindSystemActivity();
  ~LogindSystemActivity() override;

  std::unique_ptr<Handle> begin(std::string_view reason) override;

 private:
  struct Bus;
  std::mutex mutex_;
  std::unique_ptr<Bus> bus_;
  bool unavailable_ = false;
};

}  // namespace vesk
