/*
 * Answers the daemon's queries from tables in memory and writes down the calls that would act, so
 * a test can compare what the server asked for. A send is recorded, turned into a transfer and
 * passed through update(), which stores it and publishes it to the feed that watch() draws on.
 * Tests call update() themselves to play the part of a transfer moving on. One mutex guards the
 * actions, records and awaiting ids, because tests and the daemon's coroutines use them from
 * different threads.
 */
#pragma once

// A daemon backend over tables of its own, recording what it was asked to do.

#include <VeskHost/DaemonBackend.hpp>
#include <VeskHost/TransferFeed.hpp>
#include <VeskKit/VeskError.hpp>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::host {

class FakeBackend final : public DaemonBackend {
 public:
  static constexpr const char* selfId =
      "1111111111111111111111111111111111111111111111111111111111111111";

  // The public fields have no lock, so set them only while no request is being served.
  std::vector<ContactView> contactList;
  std::string linkUrl;
  // What pair() throws, when set.
  std::exception_ptr pairError;

  // The calls that act, as "send nodeId path", "respond ID 1", "cancel ID", "pair".
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  // Stores the record and hands it to the watchers.
  void update(const Transfer& record) {
    {
      std::lock_guard lock(mutex_);
      // A known id keeps its place in the list and only its contents change.
      for (auto& each : records_) {
        if (each.id() == record.id()) {
          each = record;
          feed_.publish(record);
          return;
        }
      }
      // New records go to the front, so transfers() lists the newest first.
      records_.insert(records_.begin(), record);
    }
    feed_.publish(record);
  }
  void finishWatches() { feed_.finish(); }
  void setAwaiting(std::vector<Uuid> ids) {
    std::lock_guard lock(mutex_);
    awaiting_ = std::move(ids);
  }

  asio::awaitable<DaemonStatus> status() override {
    DaemonStatus status;
    status.nodeId = selfId;
    status.label = "desk";
    status.owner = "Ann";
    status.version = "0.1.0-scaffold";
    status.addresses = {"127.0.0.1:4000"};
    status.contacts = static_cast<std::int64_t>(contactList.size());
    co_return status;
  }
  asio::awaitable<PairingLink> link() override {
    // 900 s after the start time that send() gives its transfers, which makes 15 min.
    co_return PairingLink{linkUrl, WallTime(std::chrono::seconds(1'700'000'900))};
  }
  asio::awaitable<ContactView> pair(std::string, std::vector<std::string> hints) override {
    // Recorded before the throw, so failed attempts show up too.
    record("pair " + std::to_string(hints.size()));
    if (pairError) std::rethrow_exception(pairError);
    // Needs at least one contact in the list.
    co_return contactList.front();
  }
  asio::awaitable<std::vector<ContactView>> contacts() override { co_return contactList; }
  asio::awaitable<std::optional<ContactView>> resolve(std::string query) override {
    for (const auto& c : contactList) {
      // The name must match in full, the id only from its start. The first match in list order
      // wins, even if a prefix fits several contacts.
      if (c.name == query || c.nodeId.starts_with(query)) co_return c;
    }
    co_return std::nullopt;
  }
  asio::awaitable<Transfer> send(std::filesystem::path file, std::string nodeId) override {
    record("send " + nodeId.substr(0, 4) + " " + file.string());
    // A node that is not in the list counts as offline, so its transfer is queued.
    bool online = false;
    for (const auto& c : contactList) online = online || (c.nodeId == nodeId && c.online);
    // The size is fixed at 1000, whatever the file holds.
    TransferOffer offer{Uuid::random(), file.filename().string(), 1000, "", std::nullopt};
    Transfer transfer(offer, TransferDirection::sending, nodeId,
                      online ? TransferStatus::offered() : TransferStatus::queued(),
                      WallTime(std::chrono::seconds(1'700'000'000)));
    update(transfer);
    co_return transfer;
  }
  asio::awaitable<std::vector<Transfer>> transfers() override {
    // No co_await follows while the lock is held, so the coroutine releases it on the thread that
    // took it.
    std::lock_guard lock(mutex_);
    co_return records_;
  }
  asio::awaitable<std::vector<Uuid>> awaitingAnswer() override {
    std::lock_guard lock(mutex_);
    co_return awaiting_;
  }
  asio::awaitable<void> respond(Uuid id, bool accept) override {
    record("respond " + id.toString() + " " + (accept ? "1" : "0"));
    co_return;
  }
  asio::awaitable<void> cancel(Uuid id) override {
    record("cancel " + id.toString());
    co_return;
  }
  std::unique_ptr<TransferWatch> watch() override { return feed_.watch(); }

 private:
  // Takes the lock itself, so callers must not hold it: a std::mutex cannot be locked twice by one
  // thread.
  void record(std::string action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
  std::vector<Transfer> records_;
  std::vector<Uuid> awaiting_;
  TransferFeed feed_;
};

}  // namespace vesk::host
