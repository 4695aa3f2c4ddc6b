#pragma once

#include <VeskKit/PathKind.hpp>
#include <VeskKit/ReconnectBackoff.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace vesk {

// Which peers have a control channel, over which kind of path, and how long
// to wait before redialling each peer that failed a dial. A serialized
// component: every operation completes without waiting inside the monitor.
// Make it with std::make_shared, or keep it alive while calls are under way.
class PresenceMonitor : public SerializedComponent {
 public:
  // A draw from the closed interval [-1, 1], uniform; it scales the jitter.
  using Randomness = std::function<double()>;

  // Part of the interface for hosts; the control plane times itself by its
  // own liveness.
  static constexpr std::chrono::seconds pingInterval{20};
  static constexpr std::chrono::seconds pongTimeout{10};

  // Backoff of a peer's first failed dial: 1 s doubling up to 30 s, ±20 %.
  static constexpr double backoffBase = 1.0;
  static constexpr double backoffCeiling = 30.0;
  static constexpr double backoffJitter = 0.2;

  // `randomness` is called on the monitor's strand only; the system's secure
  // generator when empty.
  explicit PresenceMonitor(asio::any_io_executor executor, Randomness randomness = {});

  // Online over `path`; a peer back online redials from the first delay.
  asio::awaitable<void> markOnline(std::string nodeId, PathKind path);
  // Offline; the peer's backoff stays.
  asio::awaitable<void> markOffline(std::string nodeId);
  asio::awaitable<bool> isOnline(std::string nodeId);
  // `unknown` for a peer that is not online.
  asio::awaitable<PathKind> path(std::string nodeId);
  // Seconds before the peer may be dialled again after a failed dial; each
  // call advances the peer's backoff. Never negative.
  asio::awaitable<double> nextDelay(std::string nodeId);
  // Every known backoff starts again from its first delay.
  asio::awaitable<void> resetAllBackoff();

  // Uniform over [-1, 1], both ends included, from getrandom.
  static double systemRandomness();

 private:
  Randomness randomness_;
  // Touched only on the strand.
  std::set<std::string> online_;
  std::map<std::string, PathKind> paths_;
  // Entries are never removed.
  std::map<std::string, ReconnectBackoff> backoffs_;
};

}  // namespace vesk
