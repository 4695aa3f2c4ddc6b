/*
 * Runs the two pool workers that hash and write the ring's bytes, and the steps that finish a
 * receive. Each worker picks a range under the mutex, handles it unlocked, then advances its
 * position and wakes the reader. writeRest() uses the positions without the lock, so it must
 * follow drain().
 */
#include <VeskKit/ReceiveRing.hpp>

namespace vesk::detail {

ReceiveRing::ReceiveRing(File file, std::int64_t fileOffset, Sha256 state, asio::thread_pool& pool)
    : file_(std::move(file)),
      fileOffset_(fileOffset),
      pool_(pool),
      bytes_(new std::uint8_t[capacity]),
      state_(std::move(state)) {}

asio::awaitable<std::exception_ptr> ReceiveRing::drain() {
  for (;;) {
    Completion<void> wake;
    Starts starts;
    {
      std::lock_guard lock(mutex_);
      // After a failure no worker is started again, but one still running is waited for.
      if (!failure_) starts = startLocked(true);
      if (!hashing_ && !writing_) co_return failure_;
      // Registered under the same lock as the idle check, so a worker that finishes right
      // afterwards still wakes this coroutine.
      waiter_ = wake;
    }
    start(starts);
    auto waiting = wake.wait();
    co_await std::move(waiting);
  }
}

void ReceiveRing::writeRest() {
  if (published_ > written_) writeRange(written_, published_);
  written_ = published_;
}

void ReceiveRing::hashAll() {
  try {
    for (;;) {
      std::uint64_t from, to;
      {
        std::lock_guard lock(mutex_);
        // Going idle under the lock that found no work lets the next publish() see it and start a
        // new worker.
        if (failure_ || hashed_ == published_) {
          hashing_ = false;
          wakeLocked();
          return;
        }
        from = hashed_;
        to = published_;
      }
      forEachPiece(from, to, [this](ByteView piece) { state_.update(piece); });
      std::lock_guard lock(mutex_);
      hashed_ = to;
      wakeLocked();
    }
  } catch (...) {
    failed(hashing_);
  }
}

void ReceiveRing::writeAll() {
  try {
    for (;;) {
      std::uint64_t from;
      {
        std::lock_guard lock(mutex_);
        if (failure_ || published_ - written_ < writeBytes) {
          writing_ = false;
          wakeLocked();
          return;
        }
        from = written_;
      }
      writeRange(from, from + writeBytes);
      std::lock_guard lock(mutex_);
      written_ = from + writeBytes;
      wakeLocked();
    }
  } catch (...) {
    failed(writing_);
  }
}

void ReceiveRing::failed(bool& running) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::current_exception();
  running = false;
  wakeLocked();
}

}  // namespace vesk::detail
