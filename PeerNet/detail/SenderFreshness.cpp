/*
 * Accepts a datagram if its timestamp is strictly later than its sender's last one, or than the
 * shared floor when the sender is not remembered.
 */
#include <PeerNet/detail/SenderFreshness.hpp>
#include <algorithm>
#include <optional>
#include <utility>

namespace peernet::detail {

bool SenderFreshness::admit(const PublicKey& sender, std::uint64_t timestampMs,
                            std::uint64_t nowMs) {
  const auto* known = last_.find(sender);
  if (timestampMs <= (known ? *known : floor_)) return false;
  std::optional<std::pair<PublicKey, std::uint64_t>> forgotten;
  last_.use(sender, &forgotten) = timestampMs;
  // With floor 50 and now 100, forgetting a sender at 900 raises the floor to 100.
  if (forgotten) floor_ = std::max(floor_, std::min(forgotten->second, nowMs));
  return true;
}

}  // namespace peernet::detail
