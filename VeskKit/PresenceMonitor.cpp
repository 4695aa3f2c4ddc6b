/*
 * Tracks which peers are online, over which path, and how long to wait before redialling them. The
 * public coroutines run their bodies through serialized(), so the three containers keyed by node
 * id need no lock of their own. A backoff entry is created by a peer's first nextDelay(); after
 * that markOnline() and resetAllBackoff() rewind it but keep it.
 */
#include <VeskKit/PresenceMonitor.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <array>
#include <cstdint>
#include <cstring>

namespace vesk {

PresenceMonitor::PresenceMonitor(asio::any_io_executor executor, Randomness randomness)
    : SerializedComponent(executor),
      randomness_(randomness ? std::move(randomness) : Randomness(&systemRandomness)) {}

double PresenceMonitor::systemRandomness() {
  // k / 2^53 for k uniform in [0, 2^53] (both ends), by rejection from 54 bits.
  constexpr std::uint64_t steps = std::uint64_t(1) << 53;
  for (;;) {
    std::array<std::uint8_t, 8> bytes{};
    fillSecureRandom(bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    // Leaves 54 bits, a range of [0, 2^54). Values above 2^53, just under half, are drawn again,
    // which keeps both ends possible and all steps equally likely.
    value >>= 10;
    if (value > steps) continue;
    // Maps 0 to -1, 2^52 to 0 and 2^53 to 1.
    return 2.0 * (static_cast<double>(value) / static_cast<double>(steps)) - 1.0;
  }
}

asio::awaitable<void> PresenceMonitor::markOnline(std::string nodeId, PathKind path) {
  return serialized([this, nodeId, path]() -> asio::awaitable<void> {
    online_.insert(nodeId);
    paths_[nodeId] = path;
    // A peer without an entry needs none made here, since nextDelay() would start it at the first
    // delay anyway.
    if (auto it = backoffs_.find(nodeId); it != backoffs_.end()) it->second.reset();
    co_return;
  });
}

asio::awaitable<void> PresenceMonitor::markOffline(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<void> {
    online_.erase(nodeId);
    paths_.erase(nodeId);
    co_return;
  });
}

asio::awaitable<bool> PresenceMonitor::isOnline(std::string nodeId) {
  return serialized(
      [this, nodeId]() -> asio::awaitable<bool> { co_return online_.contains(nodeId); });
}

asio::awaitable<PathKind> PresenceMonitor::path(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<PathKind> {
    auto it = paths_.find(nodeId);
    co_return it == paths_.end() ? PathKind::unknown : it->second;
  });
}

asio::awaitable<double> PresenceMonitor::nextDelay(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<double> {
    auto it = backoffs_.find(nodeId);
    if (it == backoffs_.end()) {
      it = backoffs_.emplace(nodeId, ReconnectBackoff(backoffBase, backoffCeiling, backoffJitter))
               .first;
    }
    co_return it->second.nextDelay(randomness_());
  });
}

asio::awaitable<void> PresenceMonitor::resetAllBackoff() {
  return serialized([this]() -> asio::awaitable<void> {
    for (auto& [nodeId, backoff] : backoffs_) backoff.reset();
    co_return;
  });
}

}  // namespace vesk
