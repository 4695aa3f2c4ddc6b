#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace peernet::detail {

// A map of at most `capacity` entries that forgets the least recently used
// one first: what strangers can add to (announcements, the address book)
// must stay bounded, while the entries in use stay.
template <class Key, class Value, class Hash = std::hash<Key>>
class RecentMap {
 public:
  explicit RecentMap(std::size_t capacity) : capacity_(capacity) {}

  // The entry for `key`, made the most recent (and created empty if new).
  // An entry this pushed out goes to `forgotten`.
  Value& use(const Key& key, std::optional<std::pair<Key, Value>>* forgotten = nullptr) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (order_.size() >= capacity_ && !order_.empty()) {
      auto& oldest = order_.back();
      index_.erase(oldest.first);
      if (forgotten) *forgotten = std::move(oldest);
      order_.pop_back();
    }
    order_.emplace_front(key, Value{});
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }

  // Without making it more recent.
  const Value* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  void erase(const Key& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  std::size_t size() const { return order_.size(); }

 private:
  using Order = std::list<std::pair<Key, Value>>;
  std::size_t capacity_;
  Order order_;  // most recent first
  std::unordered_map<Key, typename Order::iterator, Hash> index_;
};

}  // namespace peernet::detail
