/*
 * Keeps queued sends in a vector and mirrors them to a file. The operations run their bodies
 * through serialized(), so the vector is touched on the strand alone; a change is made in memory
 * first, then persist() encodes the whole vector and writes it. load() belongs before the first
 * change, because a change to a queue not yet loaded would replace the stored entries with the new
 * ones.
 */
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/SendQueue.hpp>
#include <algorithm>
#include <limits>

namespace vesk {

// disk_ is built from the members, as the parameters are already moved from; this needs fileURL_
// and fileManager_ declared before it.
SendQueue::SendQueue(asio::any_io_executor executor, std::filesystem::path fileURL,
                     std::shared_ptr<FileManager> fileManager, std::shared_ptr<TransferPools> pools)
    : SerializedComponent(executor),
      fileURL_(std::move(fileURL)),
      fileManager_(std::move(fileManager)),
      disk_(fileURL_, fileManager_, std::move(pools)) {}

asio::awaitable<void> SendQueue::persist() {
  // Encoded now, so that writes land in the order of the changes.
  auto writing = disk_.write(encode(entries_));
  co_await std::move(writing);
}

asio::awaitable<void> SendQueue::load() {
  return serialized([this]() -> asio::awaitable<void> {
    auto bytes = readFileIfPresent(*fileManager_, fileURL_);
    if (!bytes) {
      entries_.clear();
      co_return;
    }
    // Decoded into a local first, so a throw leaves entries_ untouched.
    auto loaded = decode(*bytes);
    entries_ = std::move(loaded);
    co_return;
  });
}

asio::awaitable<std::vector<SendQueue::Entry>> SendQueue::pending() {
  return serialized([this]() -> asio::awaitable<std::vector<Entry>> { co_return entries_; });
}

asio::awaitable<std::vector<SendQueue::Entry>> SendQueue::entries(std::string nodeId) {
  // The enclosing function is no coroutine and its parameter is gone once it returns, so the body
  // holds its own copy of nodeId.
  return serialized([this, nodeId]() -> asio::awaitable<std::vector<Entry>> {
    std::vector<Entry> out;
    std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(out),
                 [&](const Entry& e) { return e.nodeId() == nodeId; });
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.queuedAt() < b.queuedAt(); });
    co_return out;
  });
}

asio::awaitable<void> SendQueue::enqueue(Entry entry) {
  return serialized([this, entry]() -> asio::awaitable<void> {
    storedJson::requireStorablePath(entry.path());
    storedJson::requireStorableNodeId(entry.nodeId());
    entries_.push_back(entry);
    auto persisting = persist();
    co_await std::move(persisting);
  });
}

asio::awaitable<std::int64_t> SendQueue::recordAttempt(Uuid id) {
  return serialized([this, id]() -> asio::awaitable<std::int64_t> {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.id() == id; });
    if (it == entries_.end()) co_return 0;
    // The count comes from a file; saturate rather than overflow.
    auto count = it->attempts() == std::numeric_limits<std::int64_t>::max() ? it->attempts()
                                                                            : it->attempts() + 1;
    it->setAttempts(count);
    auto persisting = persist();
    co_await std::move(persisting);
    // Returns the local, not it->attempts(): during the wait another operation may have grown or
    // erased from entries_, leaving the iterator dangling.
    co_return count;
  });
}

asio::awaitable<void> SendQueue::remove(Uuid id) {
  return serialized([this, id]() -> asio::awaitable<void> {
    std::erase_if(entries_, [&](const Entry& e) { return e.id() == id; });
    auto persisting = persist();
    co_await std::move(persisting);
  });
}

}  // namespace vesk
