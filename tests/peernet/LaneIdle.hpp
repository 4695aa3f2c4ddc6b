#pragma once

#include <PeerNet/detail/Sealer.hpp>
#include <future>

namespace peernet::test {

// Waits on this (test) thread until the lane has nothing with the workers.
inline void waitIdle(detail::SealLane& lane) {
  std::promise<void> idle;
  lane.whenIdle([&] { idle.set_value(); });
  idle.get_future().wait();
}

}  // namespace peernet::test
