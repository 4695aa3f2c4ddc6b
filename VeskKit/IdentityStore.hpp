#pragma once

#include <VeskKit/Bytes.hpp>
#include <optional>

namespace vesk {

// Where the node's secret key is persisted. Implementations hold no mutable
// state of their own; each call runs to completion on the caller's thread and
// may block it while the file system or the keychain works. Nothing is
// retried, and a failed call leaves the stored key as it was.
class IdentityStore {
 public:
  virtual ~IdentityStore();

  // The stored bytes, unchecked (the identity derivation checks the length),
  // or nullopt when no key has been stored yet. May throw.
  virtual std::optional<Bytes> loadSecretKey() = 0;
  // Stores `secretKey`, replacing any stored key. May throw.
  virtual void saveSecretKey(ByteView secretKey) = 0;
};

}  // namespace vesk
