/*
 * Guards one secret whose absence marks the offer as spent. Operations on it run through
 * serialized(), so checking and clearing it in redeem() cannot interleave with another call, and
 * two requests cannot both use it up.
 */
#include <sodium.h>

#include <VeskKit/PairingSession.hpp>
#include <chrono>

namespace vesk {

PairingSession::PairingSession(asio::any_io_executor executor, Bytes secret, std::string label,
                               WallTime now, double lifetime)
    : SerializedComponent(executor),
      secret_(std::move(secret)),
      expiresAt_(now + std::chrono::duration_cast<WallTime::duration>(
                           std::chrono::duration<double>(lifetime))),
      label_(std::move(label)) {}

PairingSession::~PairingSession() { clearSecret(); }

void PairingSession::clearSecret() {
  if (!secret_) return;
  // The bytes do not linger in freed memory.
  sodium_memzero(secret_->data(), secret_->size());
  secret_.reset();
}

asio::awaitable<bool> PairingSession::isUsable(WallTime now) {
  return serialized([this, now]() -> asio::awaitable<bool> {
    co_return secret_.has_value() && now < expiresAt_;
  });
}

asio::awaitable<std::optional<PairingCode>> PairingSession::code(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<std::optional<PairingCode>> {
    if (!secret_) co_return std::nullopt;
    co_return PairingCode(1, nodeId, *secret_, label_);
  });
}

asio::awaitable<void> PairingSession::redeem(Bytes candidate, WallTime now) {
  return serialized([this, candidate = std::move(candidate), now]() -> asio::awaitable<void> {
    if (!secret_) throw PairingRefusal::noOffer();
    // Checked before the comparison, so even the right secret fails once time is up: with a
    // lifetime of 900 s, a request 899 s in can succeed, one at 900 s cannot.
    if (!(now < expiresAt_)) {
      clearSecret();
      throw PairingRefusal::expired();
    }
    // Throws without clearing, so a wrong guess does not end the offer for the real peer.
    if (!constantTimeEqual(candidate, *secret_)) throw PairingRefusal::wrongSecret();
    clearSecret();
    co_return;
  });
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, which is kept from sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk
