#pragma once

#include <PeerNet/Keys.hpp>
#include <VeskKit/Bytes.hpp>
#include <string>

namespace vesk {

// The node's long-lived identity: a 32-byte Ed25519 secret key and the node id
// derived from it. A NodeIdentity with a key of another length cannot exist.
//
// The secret key is never logged or shown; this type deliberately has no
// stream operator and no text form of its own.
class NodeIdentity {
 public:
  // Derives the identity from the key's 32 bytes. Fails with
  // VeskError::identityUnavailable ("secret key must be 32 bytes, got N", or
  // "iroh rejected the stored secret key: ..." when the key library refuses
  // the bytes).
  explicit NodeIdentity(ByteView secretKey);

  // The 32 bytes the identity was made from, unchanged.
  ByteView secretKey() const { return key_.bytes(); }
  // The canonical text of the public key: 64 lower-case hexadecimal digits.
  const std::string& nodeId() const { return nodeId_; }
  // The key in the form the endpoint binds with.
  const peernet::SecretKey& key() const { return key_; }
  const peernet::PublicKey& publicKey() const { return key_.publicKey(); }

 private:
  peernet::SecretKey key_;
  std::string nodeId_;
};

}  // namespace vesk
