#pragma once

#include <VeskKit/Bytes.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Status codes of keychain calls; 0 is success, the rest are negative.
using KeychainStatus = std::int32_t;

namespace keychainStatus {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus userCanceled = -128;
inline constexpr KeychainStatus param = -50;
inline constexpr KeychainStatus notAvailable = -25291;
inline constexpr KeychainStatus duplicateItem = -25299;
inline constexpr KeychainStatus itemNotFound = -25300;
inline constexpr KeychainStatus interactionNotAllowed = -25308;
}  // namespace keychainStatus

enum class KeychainItemClass { genericPassword };

// When an item's data may be read. Only the one the framework uses exists.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly };

// The attributes that pick out one item. Every call the framework makes
// carries all of them.
struct KeychainQuery {
  KeychainItemClass itemClass = KeychainItemClass::genericPassword;
  std::string service;
  std::string account;
  // False: the item stays on this device and never syncs to others.
  bool synchronizable = false;

  bool operator==(const KeychainQuery&) const = default;
};

// The system keychain's three item calls, with the platform's status codes.
// Implementations must be safe to call from any thread; calls may block.
class Keychain {
 public:
  struct CopyResult {
    KeychainStatus status = keychainStatus::success;
    // On success, the item's data; absent when the keychain returned
    // something that is not a byte string.
    std::optional<Bytes> data;
  };

  virtual ~Keychain();

  // Looks up at most one item matching `query` and returns its data
  // (SecItemCopyMatching with kSecReturnData and kSecMatchLimitOne).
  // itemNotFound when there is none.
  virtual CopyResult copyMatching(const KeychainQuery& query) = 0;
  // Adds a new item with these attributes and data (SecItemAdd).
  // duplicateItem, changing nothing, when a matching item exists.
  virtual KeychainStatus add(const KeychainQuery& item, ByteView data,
                             KeychainAccessibility accessibility) = 0;
  // Replaces the data of the item matching `query` (SecItemUpdate), leaving
  // its other attributes. itemNotFound when there is none.
  virtual KeychainStatus update(const KeychainQuery& query, ByteView data) = 0;
};

}  // namespace vesk
