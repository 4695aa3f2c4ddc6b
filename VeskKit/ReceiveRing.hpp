#pragma once

// Lets a receive read the next bytes off the stream while the ones before
// them are still being hashed and written, instead of waiting for both.

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/File.hpp>
#include <VeskKit/Sha256.hpp>
#include <VeskKit/TransferChunk.hpp>
#include <VeskKit/TransferPools.hpp>
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace vesk::detail {

inline constexpr std::size_t chunkBytes = std::size_t(TransferChunk::byteCount);
// The file is written in quarter chunks, so that ring space frees up while
// the next reads land instead of only once a whole chunk is on disk.
inline constexpr std::size_t writeBytes = chunkBytes / 4;
inline constexpr std::size_t readBytes = std::size_t(TransferChunk::readLimit);

// The receiver's one buffer, shared by the job that reads the stream and two
// workers on the streaming pool: one hashes what was read, the other writes
// it to the file in writes of one chunk. The next read lands while the bytes
// before it are hashed and written, instead of waiting for them. It is a
// ring of one chunk plus one read, so that a read can land while a whole
// chunk is being written; a byte's place is free again once it is both
// hashed and written.
class ReceiveRing : public std::enable_shared_from_this<ReceiveRing> {
 public:
  static constexpr std::size_t capacity = chunkBytes + readBytes;

  // The workers run on `pool`, which must outlive the ring's work.
  ReceiveRing(File file, std::int64_t fileOffset, Sha256 state, asio::thread_pool& pool);

  File& file() { return file_; }
  Sha256& state() { return state_; }

  // Where the next read may land (at most one read's worth); empty while the
  // ring is full. Reader only.
  std::span<std::uint8_t> room() {
    std::uint64_t used;
    {
      std::lock_guard lock(mutex_);
      used = usedLocked();
    }
    auto at = std::size_t(published_ % capacity);
    return {bytes_.get() + at, std::min({readBytes, capacity - std::size_t(used), capacity - at})};
  }

  // Hands the `count` bytes just read into room() to the workers; rethrows
  // a failure of theirs.
  void publish(std::size_t count) {
    Starts starts;
    {
      std::lock_guard lock(mutex_);
      if (failure_) std::rethrow_exception(failure_);
      published_ += count;
      starts = startLocked(false);
    }
    start(starts);
  }

  // Suspends until room() is not empty; rethrows a failure of the workers.
  asio::awaitable<void> waitForRoom() {
    for (;;) {
      Completion<void> wake;
      Starts starts;
      {
        std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
        if (usedLocked() < capacity) co_return;
        waiter_ = wake;
        starts = startLocked(true);
      }
      start(starts);
      auto waiting = wake.wait();
      co_await std::move(waiting);
    }
  }

  // Suspends until both workers are idle; their failure, if any, is
  // returned rather than thrown. Afterwards the hash has seen every
  // published byte unless a worker failed.
  asio::awaitable<std::exception_ptr> drain();

  // After drain(): writes every published byte not yet in the file.
  void writeRest();

 private:
  // The hashing worker is woken for a batch of reads, not for each one:
  // every wake-up of a pool thread costs the reader time.
  static constexpr std::size_t hashBatch = 4 * readBytes;

  struct Starts {
    bool hash = false;
    bool write = false;
  };

  std::uint64_t usedLocked() const { return published_ - std::min(hashed_, written_); }

  // Marks the idle workers that have work as running. `all`: hash whatever
  // is left, however little.
  Starts startLocked(bool all) {
    Starts starts;
    auto unhashed = published_ - hashed_;
    starts.hash = !hashing_ && unhashed > 0 && (all || unhashed >= hashBatch);
    starts.write = !writing_ && published_ - written_ >= writeBytes;
    hashing_ = hashing_ || starts.hash;
    writing_ = writing_ || starts.write;
    return starts;
  }

  void start(Starts starts) {
    if (!starts.hash && !starts.write) return;
    auto self = shared_from_this();
    if (starts.hash) asio::post(pool_, [self] { self->hashAll(); });
    if (starts.write) asio::post(pool_, [self] { self->writeAll(); });
  }

  // The hashing worker: runs until it has caught up with the reader.
  void hashAll();

  // The writing worker: runs while whole chunks wait for the file.
  void writeAll();

  void failed(bool& running);

  void wakeLocked() {
    if (waiter_) {
      waiter_->complete();
      waiter_.reset();
    }
  }

  template <class Visit>
  void forEachPiece(std::uint64_t from, std::uint64_t to, Visit visit) const {
    while (from < to) {
      auto at = std::size_t(from % capacity);
      auto n = std::min(std::size_t(to - from), capacity - at);
      visit(ByteView(bytes_.get() + at, n));
      from += n;
    }
  }

  void writeRange(std::uint64_t from, std::uint64_t to) const {
    auto at = std::size_t(from % capacity);
    auto n = std::size_t(to - from);
    auto first = std::min(n, capacity - at);
    file_.writeAt(ByteView(bytes_.get() + at, first), ByteView(bytes_.get(), n - first),
                  fileOffset_ + std::int64_t(from));
  }

  File file_;
  const std::int64_t fileOffset_;
  asio::thread_pool& pool_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  Sha256 state_;  // the hashing worker's while it runs; the reader's after drain()
  // Stream positions counted from the resume offset, changed under the
  // mutex: `published_` by the reader, `hashed_` and `written_` by their
  // workers (and `written_` by writeRest once both are idle).
  std::mutex mutex_;
  std::uint64_t published_ = 0;
  std::uint64_t hashed_ = 0;
  std::uint64_t written_ = 0;
  bool hashing_ = false;
  bool writing_ = false;
  std::exception_ptr failure_;
  std::optional<Completion<void>> waiter_;
};

}  // namespace vesk::detail
