#pragma once

// A Keychain for tests: forwards to another keychain, records every call with
// its attributes, and can be told to answer chosen calls with a chosen status
// (without forwarding them) or the next lookup with a non-data result.

#include <VeskKit/Keychain.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk {

class FaultyKeychain final : public Keychain {
 public:
  enum class Call { copyMatching, add, update };

  struct Record {
    Call call;
    KeychainQuery query;
    Bytes data;                                          // add and update
    std::optional<KeychainAccessibility> accessibility;  // add
    KeychainStatus status;                               // what the caller got
  };

  explicit FaultyKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}

  // The next call of that kind answers `status` (after those already queued).
  void failNext(Call call, KeychainStatus status) {
    std::lock_guard lock(mutex_);
    planned_[call].push_back(status);
  }
  // The next lookup succeeds with a result that is not a byte string.
  void nonDataOnNextCopy() {
    std::lock_guard lock(mutex_);
    nonData_ = true;
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Record> records(Call call) const {
    std::vector<Record> out;
    for (auto& r : records())
      if (r.call == call) out.push_back(r);
    return out;
  }

  CopyResult copyMatching(const KeychainQuery& query) override {
    CopyResult result;
    if (auto status = take(Call::copyMatching)) {
      result.status = *status;
    } else if (takeNonData()) {
      result.status = keychainStatus::success;
    } else {
      result = inner_->copyMatching(query);
    }
    record({Call::copyMatching, query, {}, std::nullopt, result.status});
    return result;
  }

  KeychainStatus add(const KeychainQuery& item, ByteView data,
                     KeychainAccessibility accessibility) override {
    auto status = take(Call::add);
    if (!status) status = inner_->add(item, data, accessibility);
    record({Call::add, item, Bytes(data.begin(), data.end()), accessibility, *status});
    return *status;
  }

  KeychainStatus update(const KeychainQuery& query, ByteView data) override {
    auto status = take(Call::update);
    if (!status) status = inner_->update(query, data);
    record({Call::update, query, Bytes(data.begin(), data.end()), std::nullopt, *status});
    return *status;
  }

 private:
  std::optional<KeychainStatus> take(Call call) {
    std::lock_guard lock(mutex_);
    auto& queue = planned_[call];
    if (queue.empty()) return std::nullopt;
    auto status = queue.front();
    queue.pop_front();
    return status;
  }
  bool takeNonData() {
    std::lock_guard lock(mutex_);
    return std::exchange(nonData_, false);
  }
  void record(Record r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
  }

  std::shared_ptr<Keychain> inner_;
  mutable std::mutex mutex_;
  std::map<Call, std::deque<KeychainStatus>> planned_;
  bool nonData_ = false;
  std::vector<Record> records_;
};

}  // namespace vesk
