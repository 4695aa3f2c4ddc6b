#pragma once

#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <cstddef>
#include <cstdint>

namespace peernet::detail {

// Which signed datagrams of each sender are new: a replay carries a
// timestamp no later than one already seen. Anyone can make keys, so the
// senders remembered are bounded, the least recently heard forgotten first;
// a forgotten sender's last timestamp (no later than the time it was
// forgotten, so that made-up future ones cannot shut out everyone) becomes
// the floor for every sender not remembered, and its old datagrams stay
// refused.
class SenderFreshness {
 public:
  static constexpr std::size_t kMaxSenders = 1024;

  explicit SenderFreshness(std::size_t maxSenders = kMaxSenders) : last_(maxSenders) {}

  // Whether a datagram stamped `timestampMs` is new; if so, it is recorded.
  bool admit(const PublicKey& sender, std::uint64_t timestampMs, std::uint64_t nowMs);

 private:
  RecentMap<PublicKey, std::uint64_t> last_;
  std::uint64_t floor_ = 0;
};

}  // namespace peernet::detail
