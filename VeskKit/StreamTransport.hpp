#pragma once

#include <VeskKit/Cancellation.hpp>
#include <VeskKit/Clock.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/TransferChannel.hpp>
#include <VeskKit/TransferHeader.hpp>
#include <VeskKit/TransferPools.hpp>
#include <VeskKit/TransferTransport.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace vesk {

class IrohNode;
class Sha256;

// The two operations of the peer node that the transport uses. The transport
// reaches IrohNode through this seam so that tests can hand it in-memory
// streams that fail on purpose.
class TransferStreams {
 public:
  using Incoming = std::pair<std::shared_ptr<TransferChannel>, std::int64_t>;

  virtual ~TransferStreams() = default;

  // A channel to peer `to` whose stream already carries `header`.
  virtual asio::awaitable<std::shared_ptr<TransferChannel>> openTransfer(std::string to,
                                                                         TransferHeader header) = 0;
  // The incoming channel for `transferId` from peer `from` and the resume
  // offset of its header. Ends with CancellationError when `cancellation` is
  // cancelled, so that no waiter outlives its receive. `registered`
  // completes once the waiter is in place (or the wait has already failed),
  // so that the receiver tells the sender to start only after that.
  virtual asio::awaitable<Incoming> expectTransfer(Uuid transferId, std::string from,
                                                   Duration timeout, CancellationToken cancellation,
                                                   Completion<void> registered) = 0;

  // The streams of the service's peer node (NodeTransferStreams.cpp).
  static std::shared_ptr<TransferStreams> of(std::shared_ptr<IrohNode> node);
};

// The data plane over transfer streams: SHA-256 of the whole file before an
// offer, raw bytes from the resume offset after the header, and on the
// receiving side a hidden partial file that is hashed while it grows and is
// moved to its final, sanitized name only once length and hash are verified.
//
// A plain value: it keeps no state between calls, so one instance serves any
// number of concurrent sends and receives. Memory per transfer is one 1 MiB
// buffer, however large the file.
class StreamTransport final : public TransferTransport {
 public:
  // How long a receive waits for the sender's stream after accepting.
  static constexpr std::chrono::seconds streamWait{60};

  StreamTransport(std::shared_ptr<IrohNode> node, FilenameSanitizer sanitizer,
                  std::shared_ptr<TransferPools> pools = nullptr)
      : StreamTransport(TransferStreams::of(std::move(node)), std::move(sanitizer), nullptr,
                        nullptr, std::move(pools)) {}
  // `clock` paces progress reports (the monotonic clock when null);
  // `fileManager` creates, measures, moves and deletes files of the
  // destination directory (the local file system when null). Hashing, file
  // I/O and streaming run on `pools`, normally the runtime's
  // (Runtime::pools()); when null the transport makes pools of its own,
  // joined when the last copy of it is gone.
  StreamTransport(std::shared_ptr<TransferStreams> streams, FilenameSanitizer sanitizer,
                  std::shared_ptr<Clock> clock = nullptr,
                  std::shared_ptr<FileManager> fileManager = nullptr,
                  std::shared_ptr<TransferPools> pools = nullptr);

  asio::awaitable<TransferOffer> prepare(std::filesystem::path fileAt,
                                         CancellationToken cancellation = {}) override;
  asio::awaitable<void> send(TransferOffer offer, std::filesystem::path fileAt, std::string to,
                             std::int64_t resumeFrom, AwaitVerdict awaitVerdict, Progress progress,
                             CancellationToken cancellation = {}) override;
  asio::awaitable<std::filesystem::path> receive(TransferOffer offer, std::string from,
                                                 std::filesystem::path into, Accept accept,
                                                 Progress progress,
                                                 CancellationToken cancellation = {}) override;

  // The hidden file that holds the bytes of `offer` while it is received:
  // "." + sanitized name + "." + up to 16 hexadecimal digits of the hash +
  // ".vesk-partial". The same name and hash always give the same file.
  std::string partialFileName(const TransferOffer& offer) const;

  // Feeds the first `count` bytes of the file at `path` into `state`, one
  // chunk at a time, checking `cancellation` before each. Fails with
  // transferFailed("file shorter than expected") when the file ends first.
  static void hashPrefix(const std::filesystem::path& path, std::int64_t count, Sha256& state,
                         const CancellationToken& cancellation);

 private:
  MonotonicInstant now() const;
  // send() and receive() without their failure log.
  asio::awaitable<void> sendFile(TransferOffer offer, std::filesystem::path fileAt, std::string to,
                                 std::int64_t resumeFrom, AwaitVerdict awaitVerdict,
                                 Progress progress, CancellationToken cancellation);
  asio::awaitable<std::filesystem::path> receiveFile(TransferOffer offer, std::string from,
                                                     std::filesystem::path into, Accept accept,
                                                     Progress progress,
                                                     CancellationToken cancellation);
  // The part of a receive after the sender's stream arrived: verify its
  // offset, re-hash the held bytes, append the new ones, check and file.
  asio::awaitable<std::filesystem::path> receiveStream(
      TransferOffer offer, std::filesystem::path into, std::filesystem::path partial,
      std::shared_ptr<TransferChannel> channel, std::int64_t senderOffset,
      std::int64_t resumeOffset, Progress progress, CancellationToken cancellation);

  std::shared_ptr<TransferStreams> streams_;
  FilenameSanitizer sanitizer_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<FileManager> fileManager_;
  std::shared_ptr<TransferPools> pools_;
};

}  // namespace vesk
