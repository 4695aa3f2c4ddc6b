/*
 * Fans each published record out to the current watchers through one stream per watcher. The map
 * in Shared and the Watch hold copies of the same stream, so delivery relies on copies sharing
 * their state. Each Watch also keeps Shared alive, and can therefore outlive the feed.
 */
#include <VeskHost/TransferFeed.hpp>

namespace vesk::host {

class TransferFeed::Watch final : public TransferWatch {
 public:
  Watch(std::shared_ptr<Shared> shared, std::uint64_t id, EventStream<Transfer> stream)
      : shared_(std::move(shared)), id_(id), stream_(std::move(stream)) {}
  ~Watch() override {
    {
      std::lock_guard lock(shared_->mutex);
      // After TransferFeed::finish() has cleared the map this erases nothing, which is harmless.
      shared_->watchers.erase(id_);
    }
    stream_.finish();
  }
  asio::awaitable<std::optional<Transfer>> next() override {
    auto item = co_await stream_.next();
    co_return item;
  }
  void close() override { stream_.finish(); }

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_;
  EventStream<Transfer> stream_;
};

void TransferFeed::publish(const Transfer& record) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [id, watcher] : shared_->watchers) watcher.push(record);
}

void TransferFeed::finish() {
  std::lock_guard lock(shared_->mutex);
  shared_->finished = true;
  for (const auto& [id, watcher] : shared_->watchers) watcher.finish();
  shared_->watchers.clear();
}

std::unique_ptr<TransferWatch> TransferFeed::watch() {
  EventStream<Transfer> stream;
  std::lock_guard lock(shared_->mutex);
  auto id = shared_->nextId++;
  // Tested under the lock that finish() takes, so a new watcher is either in the map when finish()
  // runs or gets a stream that has already ended.
  if (shared_->finished) {
    stream.finish();
  } else {
    shared_->watchers.emplace(id, stream);
  }
  return std::make_unique<Watch>(shared_, id, stream);
}

}  // namespace vesk::host
