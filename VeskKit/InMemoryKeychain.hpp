#pragma once

#include <VeskKit/Keychain.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace vesk {

// A keychain that lives in this object, for tests and for hosts that keep
// no key at all between runs. Items are told apart by every attribute of
// their query. Safe to use from several threads.
class InMemoryKeychain final : public Keychain {
 public:
  struct Item {
    Bytes data;
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
  };

  InMemoryKeychain() = default;
  InMemoryKeychain(const InMemoryKeychain&) = delete;
  InMemoryKeychain& operator=(const InMemoryKeychain&) = delete;
  ~InMemoryKeychain() override;

  CopyResult copyMatching(const KeychainQuery& query) override;
  KeychainStatus add(const KeychainQuery& item, ByteView data,
                     KeychainAccessibility accessibility) override;
  KeychainStatus update(const KeychainQuery& query, ByteView data) override;

  // What is stored for `query`, for tests to inspect.
  std::optional<Item> item(const KeychainQuery& query) const;
  std::size_t size() const;

 private:
  using Key = std::tuple<KeychainItemClass, std::string, std::string, bool>;
  static Key keyOf(const KeychainQuery& query);

  mutable std::mutex mutex_;
  std::map<Key, Item> items_;
};

}  // namespace vesk
