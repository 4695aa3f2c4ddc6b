/*
 * Keeps keychain items in a map guarded by one mutex, under a key made of all four query
 * attributes. Lookups hand out copies, so no reference into the map outlives the lock.
 */
#include <sodium.h>

#include <VeskKit/InMemoryKeychain.hpp>

namespace vesk {

namespace {

// Items hold secret keys; their bytes are wiped before the memory is freed.
void wipe(Bytes& bytes) {
  // sodium_memzero is used because a plain memset before a free may be optimised away.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

InMemoryKeychain::~InMemoryKeychain() {
  // No lock is taken: no other thread may still use an object that is being destroyed.
  for (auto& [key, item] : items_) wipe(item.data);
}

InMemoryKeychain::Key InMemoryKeychain::keyOf(const KeychainQuery& query) {
  return {query.itemClass, query.service, query.account, query.synchronizable};
}

Keychain::CopyResult InMemoryKeychain::copyMatching(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return {keychainStatus::itemNotFound, std::nullopt};
  return {keychainStatus::success, it->second.data};
}

KeychainStatus InMemoryKeychain::add(const KeychainQuery& item, ByteView data,
                                     KeychainAccessibility accessibility) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing item untouched, so a duplicate add changes neither its data nor
  // its accessibility.
  auto [it, inserted] = items_.try_emplace(keyOf(item));
  if (!inserted) return keychainStatus::duplicateItem;
  it->second.data.assign(data.begin(), data.end());
  it->second.accessibility = accessibility;
  return keychainStatus::success;
}

KeychainStatus InMemoryKeychain::update(const KeychainQuery& query, ByteView data) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return keychainStatus::itemNotFound;
  // Wiped before assigning, because a longer value may move to new memory and free the old bytes
  // as they are. The accessibility set by add() stays.
  wipe(it->second.data);
  it->second.data.assign(data.begin(), data.end());
  return keychainStatus::success;
}

std::optional<InMemoryKeychain::Item> InMemoryKeychain::item(const KeychainQuery& query) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t InMemoryKeychain::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace vesk
