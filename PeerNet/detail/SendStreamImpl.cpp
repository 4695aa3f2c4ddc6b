/*
 * Carries out writes, finish and reset on a send stream by running them on the connection's
 * strand, where the stream's QUIC state is used. A small write goes over as one coroutine; from 64
 * KiB on, the write loops through reserving room on the strand, copying on the caller's executor
 * and handing the filled chunks back. The coroutines and handlers hold shared pointers, so the
 * connection and stream state outlive a dropped handle.
 */
#include <PeerNet/detail/SendStreamImpl.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace peernet::detail {

SendStreamImpl::~SendStreamImpl() {
  // A stream dropped without finish() or reset() ends cleanly.
  auto owner = owner_;
  // Copied to locals because the posted handler runs after this object is gone and cannot capture
  // `this`.
  auto s = s_;
  asio::post(owner->strand(), [owner, s] {
    if (!s->finQueued && !s->txError) owner->quic().queueFin(*s);
  });
}

// The span is not copied here: its bytes must stay valid until the awaitable completes.
asio::awaitable<void> SendStreamImpl::writeAll(std::span<const std::uint8_t> data) {
  if (data.size() >= kCallerCopies) return writeLarge(data);
  auto body = [self = shared_from_this(), data]() -> asio::awaitable<void> {
    co_await self->owner_->quic().write(*self->s_, data);
  };
  return asio::co_spawn(owner_->strand(), std::move(body), asio::use_awaitable);
}

asio::awaitable<void> SendStreamImpl::finish() {
  auto body = [self = shared_from_this()]() -> asio::awaitable<void> {
    co_await self->owner_->quic().finish(*self->s_);
  };
  return asio::co_spawn(owner_->strand(), std::move(body), asio::use_awaitable);
}

void SendStreamImpl::reset(std::uint64_t code) {
  asio::post(owner_->strand(),
             [owner = owner_, s = s_, code] { owner->quic().resetStream(s, code); });
}

asio::awaitable<void> SendStreamImpl::writeLarge(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t want = data.size() - done;
    auto reserve = [self, want]() -> asio::awaitable<QuicConnection::WriteReservation> {
      co_return co_await self->owner_->quic().reserveWrite(*self->s_, want);
    };
    auto r = co_await asio::co_spawn(owner_->strand(), std::move(reserve), asio::use_awaitable);
    std::size_t left = r.bytes;
    for (auto& chunk : r.chunks) {
      // A reservation of 100000 bytes over chunks of 65536 fills 65536, then 34464. If it is
      // smaller than `want`, the outer loop reserves again.
      std::size_t n = std::min(left, chunk.capacity());
      chunk.insert(chunk.end(), data.data() + done, data.data() + done + n);
      done += n;
      left -= n;
    }
    if (done < data.size()) {
      // Handed over without waiting: the next reservation runs after it on
      // the strand and fails as it would have. One wake-up of this thread
      // per step instead of two.
      asio::post(owner_->strand(), [self, r = std::move(r)]() mutable {
        try {
          self->owner_->quic().appendWrite(*self->s_, std::move(r));
        } catch (const Error&) {
        }
      });
      continue;
    }
    // The last append is awaited, so its error reaches the caller and the write does not return
    // before its bytes are queued.
    auto append = [self, r = std::move(r)]() mutable -> asio::awaitable<void> {
      self->owner_->quic().appendWrite(*self->s_, std::move(r));
      co_return;
    };
    co_await asio::co_spawn(owner_->strand(), std::move(append), asio::use_awaitable);
  }
}

}  // namespace peernet::detail
