#pragma once

#include <VeskKit/SerializedComponent.hpp>
#include <VeskKit/Time.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace vesk {

// Limits each peer to `maxAttempts` pairing requests within any `window`
// (wall-clock time). Every request counts, refused ones too. A serialized
// component; keep it alive while calls are under way.
class PairingRateLimiter : public SerializedComponent {
 public:
  static constexpr std::size_t maxAttempts = 5;
  static constexpr std::chrono::seconds window{60};

  explicit PairingRateLimiter(asio::any_io_executor executor) : SerializedComponent(executor) {}

  // Records a request of `nodeId` at `now`; true when fewer than
  // `maxAttempts` earlier ones lie within the window before it.
  asio::awaitable<bool> allow(std::string nodeId, WallTime now);
  // Forgets requests older than the window, and peers left with none.
  asio::awaitable<void> prune(WallTime now);

  // Peers with requests on record; for tests.
  asio::awaitable<std::size_t> trackedPeers();

 private:
  // Touched only on the strand. Oldest first; never more than one past
  // `maxAttempts`, which is all a decision needs, so a flood costs nothing.
  std::map<std::string, std::deque<WallTime>> attempts_;
};

}  // namespace vesk
