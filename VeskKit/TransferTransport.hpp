#pragma once

#include <VeskKit/Cancellation.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vesk {

// The data plane as the transfer engine sees it: describe a local file as an
// offer, stream a file to a peer, receive a file from a peer. One instance is
// shared by every transfer; implementations must be safe to call from several
// jobs at once.
//
// Every operation takes the calling job's cancellation token. Cancelling it
// makes the operation end promptly with CancellationError (or with the read or
// write failure that the cancellation caused).
class TransferTransport {
 public:
  // Suspends until the engine holds the receiver's verdict; fails when the
  // verdict, or its absence, is a failure.
  using AwaitVerdict = std::function<asio::awaitable<void>()>;
  // Reports a byte count; never fails. Callable from any thread.
  using Progress = std::function<asio::awaitable<void>(std::int64_t bytes)>;
  // Tells the sender that the offer is accepted and from which byte to send.
  using Accept = std::function<asio::awaitable<void>(std::int64_t resumeFrom)>;

  virtual ~TransferTransport() = default;

  // An offer for the regular file at `fileAt`: a fresh transfer id, the file's
  // last path component, its size and the SHA-256 of its content.
  virtual asio::awaitable<TransferOffer> prepare(std::filesystem::path fileAt,
                                                 CancellationToken cancellation = {}) = 0;

  // Streams the file from `resumeFrom` to `offer.size` to peer `to`, finishes
  // the stream, then waits for `awaitVerdict`. Calls `progress` once, with
  // `resumeFrom`, before the first byte.
  virtual asio::awaitable<void> send(TransferOffer offer, std::filesystem::path fileAt,
                                     std::string to, std::int64_t resumeFrom,
                                     AwaitVerdict awaitVerdict, Progress progress,
                                     CancellationToken cancellation = {}) = 0;

  // Receives the offered file from peer `from` into the directory `into`,
  // resuming after the bytes already held, verifies it and returns where it
  // now lies. Calls `accept` once with the resume offset.
  virtual asio::awaitable<std::filesystem::path> receive(TransferOffer offer, std::string from,
                                                         std::filesystem::path into, Accept accept,
                                                         Progress progress,
                                                         CancellationToken cancellation = {}) = 0;
};

}  // namespace vesk
