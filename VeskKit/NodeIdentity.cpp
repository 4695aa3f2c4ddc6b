/*
 * Turns raw secret bytes into a key and its node id text, throwing before any identity exists if
 * the length or the key library's check fails.
 */
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/VeskError.hpp>
#include <string>

namespace vesk {

namespace {

peernet::SecretKey deriveKey(ByteView secretKey) {
  if (secretKey.size() != 32) {
    throw VeskError::identityUnavailable("secret key must be 32 bytes, got " +
                                         std::to_string(secretKey.size()));
  }
  auto key = peernet::SecretKey::fromBytes(secretKey);
  if (!key) {
    throw VeskError::identityUnavailable(
        "iroh rejected the stored secret key: not a valid Ed25519 seed");
  }
  return *key;
}

}  // namespace

// key_ is declared before nodeId_, so it is ready when the id is derived from it.
NodeIdentity::NodeIdentity(ByteView secretKey)
    : key_(deriveKey(secretKey)), nodeId_(key_.publicKey().toString()) {}

}  // namespace vesk
