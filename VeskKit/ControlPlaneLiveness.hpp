#pragma once

#include <VeskKit/Time.hpp>
#include <chrono>

namespace vesk {

// The control plane's timing: a connected peer that has been quiet for
// `pingInterval` is pinged, a ping unanswered for longer than `pongTimeout`
// tears its channel down, and the supervisor makes one pass every `tick`.
// All three are durations of the monotonic clock that counts through sleep.
// Known to the control plane as ControlPlane::Liveness; kept in a header of
// its own so that a configuration can hold one without the control plane.
struct ControlPlaneLiveness {
  Duration pingInterval;
  Duration pongTimeout;
  Duration tick;

  // 20 s, 10 s, 1 s: what an application uses.
  static const ControlPlaneLiveness standard;

  bool operator==(const ControlPlaneLiveness&) const = default;
};

inline constexpr ControlPlaneLiveness ControlPlaneLiveness::standard{
    std::chrono::seconds(20), std::chrono::seconds(10), std::chrono::seconds(1)};

}  // namespace vesk
