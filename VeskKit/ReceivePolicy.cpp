/*
 * Judges an offer by its sender, the size cap and the free space, and measures that space. A
 * failed measurement counts as 0 bytes, so under a positive multiplier decide() then declines
 * every offer of positive size that reaches the space rule.
 */
#include <sys/statvfs.h>

#include <VeskKit/ReceivePolicy.hpp>
#include <limits>

namespace vesk {

ReceiveDecision ReceivePolicy::decide(const TransferOffer& offer,
                                      const std::optional<Contact>& sender,
                                      std::int64_t availableBytes) const {
  if (!sender) return ReceiveDecision::declineSilently();
  const std::int64_t size = offer.size;
  if (size > sanityCapBytes) return ReceiveDecision::decline(DeclineReason::tooLarge);
  // Deliberately in doubles: 1.1 × 100 is 110.00000000000001, which does not
  // fit into 110 bytes.
  if (freeSpaceMultiplier * double(size) > double(availableBytes)) {
    return ReceiveDecision::decline(DeclineReason::noSpace);
  }
  // A contact's own limit replaces the default even when it is smaller. With a limit of
  // 25,000,000, an offer of exactly that size is accepted and one byte more prompts.
  const std::int64_t limit = sender->autoAcceptBytes().value_or(defaultAutoAcceptBytes);
  return size <= limit ? ReceiveDecision::autoAccept() : ReceiveDecision::prompt();
}

std::int64_t ReceivePolicy::availableBytes(const std::filesystem::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return 0;
  std::uint64_t bytes = 0;
  // Capping covers both a product beyond 64 bits and one that would turn negative as a signed
  // value.
  if (__builtin_mul_overflow(std::uint64_t(st.f_bavail), std::uint64_t(st.f_frsize), &bytes) ||
      bytes > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return std::int64_t(bytes);
}

std::int64_t ReceivePolicy::availableBytes(const std::filesystem::path& at,
                                           const FileManager& fileManager) {
  try {
    auto bytes = fileManager.availableCapacity(at);
    return bytes > 0 ? bytes : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace vesk
