#include <unistd.h>

#include <VeskKit/LogindSystemActivity.hpp>
#include <string>

#ifdef VESK_HAVE_SYSTEMD
#include <fcntl.h>
#include <systemd/sd-bus.h>
#endif

namespace vesk {

namespace {

// Closing the descriptor releases logind's lock.
class InhibitorHandle final : public SystemActivity::Handle {
 public:
  explicit InhibitorHandle(int fd) : fd_(fd) {}
  ~InhibitorHandle() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Bounds a call to a bus that is there but does not answer.
constexpr std::uint64_t callTimeoutMicroseconds = 1'000'000;

}  // namespace

struct LogindSystemActivity::Bus {
#ifdef VESK_HAVE_SYSTEMD
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
#endif
};

LogindSystemActivity::LogindSystemActivity() = default;
LogindSystemActivity::~LogindSystemActivity() = default;

std::unique_ptr<SystemActivity::Handle> LogindSystemActivity::begin(std::string_view reason) {
  std::lock_guard lock(mutex_);
#ifdef VESK_HAVE_SYSTEMD
  if (unavailable_) return std::make_unique<InhibitorHandle>(-1);
  if (!bus_) {
    auto bus = std::make_unique<Bus>();
    if (sd_bus_open_system(&bus->bus) < 0) {
      bus->bus = nullptr;
      unavailable_ = true;
      return std::make_unique<InhibitorHandle>(-1);
    }
    sd_bus_set_method_call_timeout(bus->bus, callTimeoutMicroseconds);
    bus_ = std::move(bus);
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string why(reason);
  int result = sd_bus_call_method(bus_->bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                                  "ssss", "idle", "Vesk", why.c_str(), "block");
  int fd = -1;
  if (result >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0) {
    // The reply owns its descriptor; the handle keeps a copy of its own.
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  } else {
    fd = -1;
    // No logind to ask: later activities do not try again.
    unavailable_ = true;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return std::make_unique<InhibitorHandle>(fd);
#else
  (void)reason;
  unavailable_ = true;
  return std::make_unique<InhibitorHandle>(-1);
#endif
}

std::shared_ptr<SystemActivity> SystemActivity::system() {
  return std::make_shared<LogindSystemActivity>();
}

}  // namespace vesk
