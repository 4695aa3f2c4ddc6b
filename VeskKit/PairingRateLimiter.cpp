#include <VeskKit/PairingRateLimiter.hpp>
#include <deque>

namespace vesk {

namespace {

// Keeps the times strictly after `cutoff`; all of them, not only a prefix, in
// case the wall clock was set back.
void dropUpTo(std::deque<WallTime>& times, WallTime cutoff) {
  std::erase_if(times, [cutoff](WallTime t) { return !(t > cutoff); });
}

}  // namespace

asio::awaitable<bool> PairingRateLimiter::allow(std::string nodeId, WallTime now) {
  return serialized([this, nodeId, now]() -> asio::awaitable<bool> {
    auto& times = attempts_[nodeId];
    dropUpTo(times, now - window);
    times.push_back(now);
    bool allowed = times.size() <= maxAttempts;
    if (times.size() > maxAttempts + 1) times.pop_front();
    co_return allowed;
  });
}

asio::awaitable<void> PairingRateLimiter::prune(WallTime now) {
  return serialized([this, now]() -> asio::awaitable<void> {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      dropUpTo(it->second, now - window);
      it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
    co_return;
  });
}

asio::awaitable<std::size_t> PairingRateLimiter::trackedPeers() {
  return serialized([this]() -> asio::awaitable<std::size_t> { co_return attempts_.size(); });
}

}  // namespace vesk
