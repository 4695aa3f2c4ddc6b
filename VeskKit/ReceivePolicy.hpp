#pragma once

#include <VeskKit/Contact.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/ReceiveDecision.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vesk {

// The rules that judge every incoming offer before anything else happens to
// it. A plain value with three numbers; `decide` is a pure function of them,
// the offer, the sender and the free space.
struct ReceivePolicy {
  // Largest offer accepted without asking from a contact without a limit of
  // its own.
  std::int64_t defaultAutoAcceptBytes;
  // Largest offer considered at all.
  std::int64_t sanityCapBytes;
  // An offer needs this many times its size in free space.
  double freeSpaceMultiplier;

  ReceivePolicy(std::int64_t defaultAutoAcceptBytes, std::int64_t sanityCapBytes,
                double freeSpaceMultiplier)
      : defaultAutoAcceptBytes(defaultAutoAcceptBytes),
        sanityCapBytes(sanityCapBytes),
        freeSpaceMultiplier(freeSpaceMultiplier) {}

  // The values the standard configuration uses: 25,000,000 bytes, 100,000,000,000
  // bytes and 1.1.
  static ReceivePolicy standard() { return ReceivePolicy(25'000'000, 100'000'000'000, 1.1); }

  // The first rule that applies: no sender → declineSilently; larger than the
  // cap → decline(tooLarge); multiplier × size > available, computed in
  // doubles → decline(noSpace); size within the sender's own limit (or the
  // default when it has none) → autoAccept; otherwise prompt.
  ReceiveDecision decide(const TransferOffer& offer, const std::optional<Contact>& sender,
                         std::int64_t availableBytes) const;

  // Bytes available to an unprivileged user on the volume holding `at`
  // (statvfs: f_bavail × f_frsize, capped at the largest 64-bit signed
  // value). 0 when the volume cannot be queried. Never fails.
  static std::int64_t availableBytes(const std::filesystem::path& at);
  // The same through a file manager's availableCapacity(); a failing or
  // negative answer counts as 0.
  static std::int64_t availableBytes(const std::filesystem::path& at,
                                     const FileManager& fileManager);

  bool operator==(const ReceivePolicy&) const = default;
};

}  // namespace vesk
