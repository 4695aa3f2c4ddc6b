#pragma once

#include <VeskKit/IdentityStore.hpp>
#include <VeskKit/Keychain.hpp>
#include <memory>
#include <string>

namespace vesk {

// Keeps the secret key as the data of one generic-password keychain item,
// found by `service` and `account` and never synchronized to other devices.
// Keychain failures raise VeskError::keychain with the failing call's status.
class KeychainIdentityStore final : public IdentityStore {
 public:
  // Touches nothing. `keychain` must not be null.
  KeychainIdentityStore(std::string service, std::string account,
                        std::shared_ptr<Keychain> keychain);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  // The attributes every call for the item carries.
  KeychainQuery query() const;

  // nullopt when the keychain has no such item; identityUnavailable
  // ("keychain returned a non-data item") when its result is not bytes.
  std::optional<Bytes> loadSecretKey() override;
  // Adds the item, or, when it exists already, replaces its data.
  void saveSecretKey(ByteView secretKey) override;

 private:
  std::string service_;
  std::string account_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace vesk
