#pragma once

// The threads that transfers and stores do their long or blocking work on,
// apart from the runtime's threads that serve the network: hashing whole
// files and flushing files to disk on one pool, the short steps of
// streaming on another. Whoever makes them owns them and joins them with
// stop() or the destructor. The runtime makes one set for the process
// (Runtime::pools()).

#include <asio/thread_pool.hpp>
#include <memory>

namespace vesk {

class TransferPools {
 public:
  static constexpr unsigned defaultThreads = 4;

  explicit TransferPools(unsigned blockingThreads = defaultThreads,
                         unsigned streamingThreads = defaultThreads);
  ~TransferPools();
  TransferPools(const TransferPools&) = delete;
  TransferPools& operator=(const TransferPools&) = delete;

  // Hashing a large file, flushing a file to stable storage: work that takes
  // long or blocks in the kernel.
  asio::thread_pool& blocking() { return blocking_; }
  // The short steps of streaming (hashing and writing what one read brought,
  // reading one chunk of a file to send), kept apart so that a prepare of a
  // large file never holds up a transfer that is moving.
  asio::thread_pool& streaming() { return streaming_; }

  // Joins every thread: the blocking pool first runs what is queued (a
  // durable write must not be lost, and nothing there waits on anyone); the
  // streaming pool drops queued steps, whose transfers are ending anyway,
  // and lets running ones end. Idempotent; not from one of these threads.
  void stop();

 private:
  asio::thread_pool blocking_;
  asio::thread_pool streaming_;
};

}  // namespace vesk
