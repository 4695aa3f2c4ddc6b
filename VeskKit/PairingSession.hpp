#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/PairingRefusal.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <VeskKit/Time.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

namespace vesk {

// One pairing offer that this device shows: a one-time secret, valid until
// `expiry()`, used up by the first request that presents it. A serialized
// component; keep it alive while calls are under way. The secret never
// leaves it except inside the pairing code it makes.
class PairingSession : public SerializedComponent {
 public:
  // Valid from `now` for `lifetime` seconds.
  PairingSession(asio::any_io_executor executor, Bytes secret, std::string label, WallTime now,
                 double lifetime);
  ~PairingSession();

  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;

  // Fixed at construction.
  WallTime expiry() const { return expiresAt_; }

  // The secret is still there and `now` lies strictly before the expiry.
  asio::awaitable<bool> isUsable(WallTime now);

  // The link for this offer, version 1; absent once the secret is gone.
  asio::awaitable<std::optional<PairingCode>> code(std::string nodeId);

  // Succeeds, using the offer up, when `candidate` is the secret (compared
  // in constant time). Otherwise throws PairingRefusal: noOffer when the
  // secret is gone, expired (and the secret is dropped) at or after the
  // expiry, wrongSecret (the offer stays) for any other candidate.
  asio::awaitable<void> redeem(Bytes candidate, WallTime now);

 private:
  void clearSecret();

  // Touched only on the strand.
  std::optional<Bytes> secret_;
  const WallTime expiresAt_;
  const std::string label_;
};

// Whether two byte strings are equal, in time that depends only on their
// lengths: unequal lengths are unequal at once.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace vesk
