#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Clock.hpp>
#include <VeskKit/DurableFile.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/SendQueueFile.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// Sends queued for contacts that were offline, kept in memory and in the
// send-queue file (a JSON array of entries, rewritten whole and atomically
// after every change) so that they survive a restart. It only stores and
// counts; when to retry and when to give up is the transfer engine's call.
//
// Changes that fail to persist stay applied in memory. An entry that can
// never be written (a path or node id that is not valid UTF-8, which no
// stored text could name again) is refused by enqueue() with a VeskError
// before anything changes (see storedJson::requireStorablePath). Other
// failures are raised unchanged: filesystem_error or system_error from the
// file manager, nlohmann::json::exception from decoding.
class SendQueue : public SerializedComponent {
 public:
  using Entry = QueuedSend;

  // Attempts after which the engine gives a queued send up.
  static constexpr std::int64_t maxAttempts = 5;

  // Empty; touches no disk. The file is written on the blocking pool of
  // `pools`, normally the runtime's (a small one of the queue's own when
  // null), so that no change waits for the disk on the strand.
  SendQueue(asio::any_io_executor executor, std::filesystem::path fileURL,
            std::shared_ptr<FileManager> fileManager, std::shared_ptr<TransferPools> pools = {});

  // Replaces the in-memory queue by the file's; a missing file gives an
  // empty queue and writes nothing. On a read or decoding error the queue
  // stays as it was.
  asio::awaitable<void> load();

  // All entries in the order of enqueueing.
  asio::awaitable<std::vector<Entry>> pending();
  // The entries for that node id, earliest `queuedAt` first (ties keep their
  // queue order).
  asio::awaitable<std::vector<Entry>> entries(std::string nodeId);

  // Appends, even when an entry with the same id is queued already.
  asio::awaitable<void> enqueue(Entry entry);
  // Counts one more attempt of the first entry with that id and returns the
  // new count; returns 0 and writes nothing when there is none.
  asio::awaitable<std::int64_t> recordAttempt(Uuid id);
  // Removes every entry with that id; rewrites the file even when nothing
  // matched.
  asio::awaitable<void> remove(Uuid id);

  // The file's bytes for a queue, and back.
  static Bytes encode(const std::vector<Entry>& entries) { return SendQueueFile::encode(entries); }
  static std::vector<Entry> decode(ByteView data) { return SendQueueFile::decode(data).entries; }

  const std::filesystem::path& fileURL() const { return fileURL_; }

 private:
  asio::awaitable<void> persist();

  const std::filesystem::path fileURL_;
  const std::shared_ptr<FileManager> fileManager_;
  DurableFile disk_;
  // Touched only on the strand.
  std::vector<Entry> entries_;
};

}  // namespace vesk
