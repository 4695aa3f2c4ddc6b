/*
 * Returns the stored node identity or creates and saves one through the injected store, which
 * holds the only persistent state.
 */
#include <sodium.h>

#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/Logger.hpp>
#include <stdexcept>

namespace vesk {

namespace {

// Wipes a secret held in a plain byte buffer when it goes out of scope.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

IdentityManager::IdentityManager(std::shared_ptr<IdentityStore> store) : store_(std::move(store)) {
  if (!store_) throw std::invalid_argument("IdentityManager needs a store");
}

NodeIdentity IdentityManager::loadOrCreate() const {
  if (auto stored = store_->loadSecretKey()) {
    // The returned identity is built before this destructor runs, so the loaded bytes are wiped
    // only after use, and also when the constructor throws.
    WipeOnExit wipe{*stored};
    return NodeIdentity(*stored);
  }
  auto generated = peernet::SecretKey::generate();
  // Saving comes first: if it throws, no identity is returned.
  store_->saveSecretKey(generated.bytes());
  NodeIdentity identity(generated.bytes());
  Logger::shared().log(LogLevel::notice, "created node identity %{public}s",
                       identity.nodeId().substr(0, 12));
  return identity;
}

}  // namespace vesk
