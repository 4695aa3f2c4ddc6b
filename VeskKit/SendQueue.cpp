#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/SendQueue.hpp>
#include <algorithm>
#include <limits>

namespace vesk {

SendQueue::SendQueue(asio::any_io_executor executor, std::filesystem::path fileURL,
                     std::shared_ptr<FileManager> fileManager)
    : SerializedComponent(executor),
      fileURL_(std::move(fileURL)),
      fileManager_(std::move(fileManager)) {}

void SendQueue::persist() {
  // A bare file name lives in the working directory, which exists.
  if (fileURL_.has_parent_path()) fileManager_->createDirectories(fileURL_.parent_path());
  fileManager_->writeAtomically(fileURL_, encode(entries_));
}

asio::awaitable<void> SendQueue::load() {
  return serialized([this]() -> asio::awaitable<void> {
    auto bytes = readFileIfPresent(*fileManager_, fileURL_);
    if (!bytes) {
      entries_.clear();
      co_return;
    }
    auto loaded = decode(*bytes);
    entries_ = std::move(loaded);
    co_return;
  });
}

asio::awaitable<std::vector<SendQueue::Entry>> SendQueue::pending() {
  return serialized([this]() -> asio::awaitable<std::vector<Entry>> { co_return entries_; });
}

asio::awaitable<std::vector<SendQueue::Entry>> SendQueue::entries(std::string nodeId) {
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
    persist();
    co_return;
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
    persist();
    co_return count;
  });
}

asio::awaitable<void> SendQueue::remove(Uuid id) {
  return serialized([this, id]() -> asio::awaitable<void> {
    std::erase_if(entries_, [&](const Entry& e) { return e.id() == id; });
    persist();
    co_return;
  });
}

}  // namespace vesk
