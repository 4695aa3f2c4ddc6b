/*
 * Keeps the secret key in one keychain item and turns failing status codes into VeskError. Loading
 * and saving both take their attributes from query(), so they address the same item. The key is
 * not cached here; a load asks the keychain again.
 */
#include <VeskKit/KeychainIdentityStore.hpp>
#include <VeskKit/VeskError.hpp>
#include <stdexcept>

namespace vesk {

KeychainIdentityStore::KeychainIdentityStore(std::string service, std::string account,
                                             std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), account_(std::move(account)), keychain_(std::move(keychain)) {
  if (!keychain_) throw std::invalid_argument("KeychainIdentityStore needs a keychain");
}

KeychainQuery KeychainIdentityStore::query() const {
  return {KeychainItemClass::genericPassword, service_, account_, false};
}

std::optional<Bytes> KeychainIdentityStore::loadSecretKey() {
  auto result = keychain_->copyMatching(query());
  if (result.status == keychainStatus::itemNotFound) return std::nullopt;
  if (result.status != keychainStatus::success) throw VeskError::keychain(result.status);
  if (!result.data) throw VeskError::identityUnavailable("keychain returned a non-data item");
  return std::move(result.data);
}

void KeychainIdentityStore::saveSecretKey(ByteView secretKey) {
  auto item = query();
  auto status =
      keychain_->add(item, secretKey, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
  if (status == keychainStatus::success) return;
  // Only duplicateItem leads on to the update, which then replaces the existing data. If the item
  // vanishes between the two calls, the update's itemNotFound is thrown as a keychain error.
  if (status != keychainStatus::duplicateItem) throw VeskError::keychain(status);
  status = keychain_->update(item, secretKey);
  if (status != keychainStatus::success) throw VeskError::keychain(status);
}

}  // namespace vesk
