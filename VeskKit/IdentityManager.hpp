#pragma once

#include <VeskKit/IdentityStore.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <memory>

namespace vesk {

// Gives the device the same identity on every start: the stored key if there
// is one, otherwise a new random key that is stored before it is used.
class IdentityManager {
 public:
  // Touches nothing. `store` must not be null.
  explicit IdentityManager(std::shared_ptr<IdentityStore> store);

  const std::shared_ptr<IdentityStore>& store() const { return store_; }

  // The identity of the stored key, or of a newly generated and saved one.
  // A stored key that is invalid fails (identityUnavailable) and is left as
  // it is: no new key replaces it. Store failures are passed on unchanged;
  // a key that could not be saved is never returned.
  NodeIdentity loadOrCreate() const;

 private:
  std::shared_ptr<IdentityStore> store_;
};

}  // namespace vesk
