#pragma once

#include <VeskKit/Keychain.hpp>
#include <string>

namespace vesk {

// The keychain over the desktop's secret service (GNOME Keyring, KWallet,
// KeePassXC...) through libsecret. Items go to the default collection with
// the attributes "service" and "account" under the schema `schemaName`.
//
// Mapping of the platform's semantics:
// - add() answers duplicateItem when a matching item exists. The secret
//   service has no create-if-absent, so this is a lookup followed by a store;
//   two processes adding the same item at once may both succeed, the later
//   data winning.
// - The secret service never synchronizes items, so synchronizable items
//   cannot exist: a query asking for one finds nothing and cannot be added
//   (param).
// - The collection's own lock stands for the accessibility class: its data is
//   readable once the user has unlocked it after logging in.
// - Failures: a locked collection gives interactionNotAllowed, a dismissed
//   prompt userCanceled, anything else (no session bus, no service)
//   notAvailable. The service's error text is logged; it never holds secrets.
class SecretServiceKeychain final : public Keychain {
 public:
  static constexpr const char* schemaName = "org.vesk.Keychain.GenericPassword";

  CopyResult copyMatching(const KeychainQuery& query) override;
  KeychainStatus add(const KeychainQuery& item, ByteView data,
                     KeychainAccessibility accessibility) override;
  KeychainStatus update(const KeychainQuery& query, ByteView data) override;

  // Removes the item matching `query`, if any; for tests to clean up after
  // themselves. Returns success or itemNotFound, or a failure status.
  KeychainStatus remove(const KeychainQuery& query);
};

}  // namespace vesk
