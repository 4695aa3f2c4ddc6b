/*
 * Implements cancellation over one shared state, whose mutex guards the callback map and the
 * change of the flag. A callback is either taken out of the map by cancel() or run directly by
 * onCancel(), in both cases outside the lock, so it may use the token itself.
 */
#include <VeskKit/Cancellation.hpp>
#include <VeskKit/CancellationError.hpp>
#include <vector>

namespace vesk {

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far before taking over the other one.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

void CancellationRegistration::reset() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mutex);
    state->callbacks.erase(id_);
  }
  state_.reset();
}

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancellationRegistration(state_, id);
    }
  }
  callback();
  return {};
}

void CancellationSource::cancel() const {
  std::vector<std::function<void()>> toRun;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first call runs callbacks; a later one may return while they are still running.
    if (state_->cancelled.exchange(true)) return;
    for (auto& [id, callback] : state_->callbacks) toRun.push_back(std::move(callback));
    state_->callbacks.clear();
  }
  for (auto& callback : toRun) callback();
}

}  // namespace vesk
