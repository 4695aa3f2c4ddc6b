#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vesk {

namespace detail {
struct CancellationState {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};
}  // namespace detail

// Unregisters its callback when destroyed. A callback already running on
// another thread is not waited for, so callbacks must own what they touch
// (capture shared state, not references to locals).
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancellationRegistration(CancellationRegistration&& other) noexcept { *this = std::move(other); }
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { reset(); }

  void reset();

 private:
  std::weak_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

// The observing side of a cancellation flag. A default-constructed token is
// never cancelled.
class CancellationToken {
 public:
  CancellationToken() = default;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}

  bool isCancelled() const { return state_ && state_->cancelled.load(); }
  // Throws CancellationError when cancelled.
  void throwIfCancelled() const;

  // Runs `callback` once when the token is cancelled; at once, on this thread,
  // if it already is. Otherwise it runs on the thread that cancels.
  [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

// The owning side: cancel() sets the flag and runs every registered callback.
class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

  void cancel() const;
  bool isCancelled() const { return state_->cancelled.load(); }
  CancellationToken token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace vesk
