/*
 * Counts activities in a shared state and never touches the machine's sleep: begin() records the
 * start, the handle's destructor the end.
 */
#include <VeskKit/SystemActivity.hpp>

namespace vesk {

namespace {

class CountedHandle final : public SystemActivity::Handle {
 public:
  explicit CountedHandle(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  ~CountedHandle() override { onEnd_(); }

 private:
  std::function<void()> onEnd_;
};

}  // namespace

std::unique_ptr<SystemActivity::Handle> CountingSystemActivity::begin(std::string_view reason) {
  {
    std::lock_guard lock(state_->mutex);
    state_->reasons.emplace_back(reason);
  }
  state_->begun.fetch_add(1);
  // The handle's callback keeps its own reference to the state, so a handle may outlive the object
  // that began it.
  auto state = state_;
  return std::make_unique<CountedHandle>([state] { state->ended.fetch_add(1); });
}

std::vector<std::string> CountingSystemActivity::reasons() const {
  std::lock_guard lock(state_->mutex);
  return state_->reasons;
}

}  // namespace vesk
