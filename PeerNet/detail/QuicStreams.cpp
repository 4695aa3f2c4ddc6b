// What the application's stream handles call, and the stream buffers they
// share with ngtcp2's callbacks: work done per read or write, not per packet.

#include <ngtcp2/ngtcp2.h>

#include <PeerNet/detail/QuicInternal.hpp>
#include <algorithm>
#include <cstring>
#include <utility>

namespace peernet::detail {

namespace {
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kSpareChunks = 16;  // per connection, while it has streams
constexpr std::size_t kWriteStep = 1 << 20;
}  // namespace

std::vector<std::uint8_t> QuicConnection::takeChunk(std::size_t capacity) {
  std::vector<std::uint8_t> chunk;
  if (capacity <= kChunk && !spareChunks_.empty()) {
    chunk = std::move(spareChunks_.back());
    spareChunks_.pop_back();
    chunk.clear();
    return chunk;
  }
  chunk.reserve(std::max(kChunk, capacity));
  return chunk;
}

void QuicConnection::recycle(std::vector<std::uint8_t>&& chunk) {
  if (chunk.capacity() == kChunk && spareChunks_.size() < kSpareChunks)
    spareChunks_.push_back(std::move(chunk));
}

RxChunk QuicConnection::takeRxChunk() {
  if (spareRxChunks_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kRxChunk);
  auto chunk = std::move(spareRxChunks_.back());
  spareRxChunks_.pop_back();
  return chunk;
}

void QuicConnection::recycleRx(std::vector<RxChunk>& chunks) {
  for (auto& chunk : chunks)
    if (spareRxChunks_.size() < kSpareChunks) spareRxChunks_.push_back(std::move(chunk));
  chunks.clear();
}

void QuicConnection::appendReceived(StreamState& s, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (!s.rxTail || s.rxTailWritten == kRxChunk) {
      // The full chunk becomes readable whole; the new one, as published.
      std::lock_guard lock(s.rxMutex);
      recycleRx(s.rxEmptied);
      s.rx.push_back(takeRxChunk());
      s.rxTail = s.rx.back().get();
      s.rxTailWritten = 0;
      s.rxTailPublished = 0;
    }
    std::size_t n = std::min(len, kRxChunk - s.rxTailWritten);
    std::memcpy(s.rxTail + s.rxTailWritten, data, n);
    s.rxTailWritten += n;
    data += n;
    len -= n;
  }
}

void QuicConnection::publishLocked(StreamState& s) {
  if (s.rxTail && !s.rx.empty() && s.rx.back().get() == s.rxTail)
    s.rxTailPublished = s.rxTailWritten;
  if (s.rxFinPending) s.rxFin = true;  // after the bytes before it
}

StreamState* QuicConnection::streamFor(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

Error QuicConnection::lostError() const {
  auto info = closeInfo_.value_or(CloseInfo{CloseInfo::Kind::transport, false, 0, "closed"});
  return Error(Error::Kind::connectionLost, info.describe(), info);
}

asio::awaitable<std::shared_ptr<StreamState>> QuicConnection::openBi() {
  for (;;) {
    if (closeInfo_ || state_ != State::established) throw lostError();
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, strand_);
      streams_[id] = s;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      throw Error(Error::Kind::connectionLost, std::string("open stream: ") + ngtcp2_strerror(rv));
    co_await streamsSignal_.wait();
  }
}

asio::awaitable<std::shared_ptr<StreamState>> QuicConnection::acceptBi() {
  for (;;) {
    if (!incoming_.empty()) {
      auto s = incoming_.front();
      incoming_.pop_front();
      co_return s;
    }
    if (closeInfo_ || state_ == State::finished) throw lostError();
    co_await streamsSignal_.wait();
  }
}

void QuicConnection::noteCredit(StreamState& s) {
  if (!conn_ || state_ != State::established) return;
  std::uint64_t credit = std::min(ngtcp2_conn_get_max_stream_data_left(conn_, s.id),
                                  ngtcp2_conn_get_max_data_left(conn_));
  s.txCreditSeen = std::max(s.txCreditSeen, credit);
}

std::size_t QuicConnection::sendLimit(StreamState& s) {
  const auto& cfg = host_->config();
  noteCredit(s);
  // Credit beyond the starting window means the peer's window grew: the
  // buffer grows with it, keeping the starting buffer's share above the
  // window. It never shrinks, so that a waiting writer's wake-up point stays
  // good, and a peer keeping its first window leaves the buffer as it was.
  if (s.txCreditSeen <= cfg.streamWindow) return cfg.sendBufferLimit;
  std::uint64_t want = s.txCreditSeen + s.txCreditSeen / 2;
  return std::size_t(std::clamp<std::uint64_t>(want, cfg.sendBufferLimit, cfg.maxSendBuffer));
}

namespace {
void wakeWhenAcked(StreamState& s, std::uint64_t offset) {
  s.txWakeAt = std::min(s.txWakeAt, offset);
}
}  // namespace

asio::awaitable<void> QuicConnection::write(StreamState& stream,
                                            std::span<const std::uint8_t> data) {
  auto s = &stream;
  std::size_t done = 0;
  while (done < data.size()) {
    if (s->txError) throw *s->txError;
    if (closeInfo_) throw lostError();
    if (s->finQueued) throw Error(Error::Kind::closed, "write after finish");
    const std::size_t limit = sendLimit(*s);
    std::size_t buffered = std::size_t(s->txWritten - s->txAcked) + s->txReserved;
    if (buffered >= limit) {
      wakeWhenAcked(*s, s->txAcked + (buffered - limit) + 1);
      co_await s->txSignal.wait();
      continue;
    }
    std::size_t room = limit - buffered;
    while (room > 0 && done < data.size()) {
      if (s->tx.empty() || s->tx.back().size() == s->tx.back().capacity())
        s->tx.push_back(takeChunk(kChunk));
      auto& back = s->tx.back();
      std::size_t n = std::min({room, data.size() - done, back.capacity() - back.size()});
      back.insert(back.end(), data.begin() + std::ptrdiff_t(done),
                  data.begin() + std::ptrdiff_t(done + n));
      done += n;
      room -= n;
      s->txWritten += n;
    }
    raisePeak(peakUnacked_, s->txWritten - s->txAcked);
    queueStream(*s);
  }
}

asio::awaitable<QuicConnection::WriteReservation> QuicConnection::reserveWrite(StreamState& stream,
                                                                               std::size_t want) {
  auto s = &stream;
  for (;;) {
    if (s->txError) throw *s->txError;
    if (closeInfo_) throw lostError();
    if (s->finQueued) throw Error(Error::Kind::closed, "write after finish");
    const std::size_t limit = sendLimit(*s);
    // Waits for a worthwhile amount of room: each reservation costs two hops.
    const std::size_t worth = std::min({want, kWriteStep, limit});
    std::size_t used = std::size_t(s->txWritten - s->txAcked) + s->txReserved;
    if (used + worth <= limit) {
      WriteReservation r;
      r.bytes = std::min(want, limit - used);
      // Whole chunks, but for the end of the write: an odd-sized tail is a
      // fresh allocation that the pool cannot take back, and every step of
      // a long write would fault in new memory for it.
      if (r.bytes < want && r.bytes > kChunk) r.bytes -= r.bytes % kChunk;
      for (std::size_t left = r.bytes; left > 0;) {
        std::size_t n = std::min(left, kChunk);
        if (n == kChunk) {
          r.chunks.push_back(takeChunk(kChunk));
        } else {  // the tail, sized exactly: memory held stays what was written
          r.chunks.emplace_back();
          r.chunks.back().reserve(n);
        }
        left -= n;
      }
      s->txReserved += r.bytes;
      raisePeak(peakUnacked_, used + r.bytes);
      co_return r;
    }
    wakeWhenAcked(*s, s->txAcked + (used + worth - limit));
    co_await s->txSignal.wait();
  }
}

void QuicConnection::appendWrite(StreamState& s, WriteReservation filled) {
  s.txReserved -= filled.bytes;
  auto drop = [&] {
    for (auto& c : filled.chunks) recycle(std::move(c));
  };
  if (s.txError) {
    drop();
    throw *s.txError;
  }
  if (closeInfo_) {
    drop();
    throw lostError();
  }
  if (s.finQueued) {
    drop();
    throw Error(Error::Kind::closed, "write after finish");
  }
  // A cursor waiting at the end of a last chunk that could have grown moves
  // on to the new bytes.
  if (!s.tx.empty() && s.txCursorChunk + 1 == s.tx.size() &&
      s.txCursorOffset == s.tx.back().size()) {
    ++s.txCursorChunk;
    s.txCursorOffset = 0;
  }
  for (auto& c : filled.chunks) {
    s.txWritten += c.size();
    s.tx.push_back(std::move(c));
  }
  queueStream(s);
}

asio::awaitable<void> QuicConnection::finish(StreamState& stream) {
  auto s = &stream;
  if (s->txError) throw *s->txError;
  if (closeInfo_) throw lostError();
  queueFin(*s);
  co_return;
}

void QuicConnection::queueFin(StreamState& s) {
  if (s.finQueued) return;
  s.finQueued = true;
  queueStream(s);
}

asio::awaitable<std::optional<std::size_t>> QuicConnection::awaitReadable(
    StreamState& stream, std::span<std::uint8_t> out) {
  auto s = &stream;
  for (;;) {
    if (s->rxError) throw *s->rxError;
    bool buffered = false, taking = false;
    {
      std::lock_guard lock(s->rxMutex);
      publishLocked(*s);
      taking = s->rxTaking;
      if (taking) s->rxTakeWaiting = true;
      buffered = !s->rx.empty() && (s->rx.size() > 1 || s->rxFrontOffset < s->rxTailPublished);
      recycleRx(s->rxEmptied);
    }
    if (buffered && !taking) co_return std::nullopt;
    if (s->rxFin || out.empty()) co_return 0;
    if (closeInfo_) throw lostError();
    // Another reader holds the buffered bytes, or waits for them: no direct
    // delivery (it would go past them).
    if (taking || !s->rxDirect.empty()) {
      co_await s->rxSignal.wait();
      continue;
    }
    // Nothing is buffered: let the data arrive in `out` directly. The guard
    // withdraws the buffer however this wait ends.
    s->rxDirect = out;
    s->rxDirectFilled = 0;
    struct Withdraw {
      StreamState* s;
      ~Withdraw() {
        s->rxDirect = {};
        s->rxDirectFilled = 0;
      }
    } withdraw{s};
    co_await s->rxSignal.wait();
    std::size_t direct = s->rxDirectFilled;
    if (direct > 0) consumed(*s, direct);
    if (s->rxError) throw *s->rxError;
    if (direct > 0) co_return direct;
  }
}

namespace {
// Copies buffered bytes out. Called with `lock` (on s.rxMutex) held, but
// copies without it: a reader taking a megabyte would otherwise hold up the
// strand. Emptied chunks go to s.rxEmptied for the strand to reuse. Nothing
// when another reader is copying.
std::optional<std::size_t> takeLocked(StreamState& s, std::span<std::uint8_t> out,
                                      std::unique_lock<std::mutex>& lock) {
  if (s.rxTaking) return std::nullopt;
  auto readable = [&](std::size_t i) {
    return i + 1 == s.rx.size() ? s.rxTailPublished : kRxChunk;
  };
  // The strand writes only past what is published, and a deque keeps its
  // elements in place: the bytes seen now stay put until this reader is done.
  std::array<std::span<const std::uint8_t>, 16> pieces;
  std::size_t count = 0, total = 0;
  for (std::size_t i = 0; i < s.rx.size() && total < out.size() && count < pieces.size(); ++i) {
    std::size_t from = i == 0 ? s.rxFrontOffset : 0;
    std::size_t take = std::min(out.size() - total, readable(i) - from);
    if (take == 0) continue;
    pieces[count++] = {s.rx[i].get() + from, take};
    total += take;
  }
  if (total == 0) return 0;
  s.rxTaking = true;
  s.rxTakingBytes = total;
  lock.unlock();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out.data() + at, pieces[i].data(), pieces[i].size());
    at += pieces[i].size();
  }
  lock.lock();
  s.rxTaking = false;
  s.rxTakingBytes = 0;
  if (s.rxDiscard) {
    s.rxDiscard = false;
    clearBufferedLocked(s);
    return total;
  }
  for (std::size_t left = total; left > 0 && !s.rx.empty();) {
    std::size_t take = std::min(left, readable(0) - s.rxFrontOffset);
    left -= take;
    s.rxFrontOffset += take;
    if (s.rxFrontOffset < kRxChunk) break;  // the last chunk, still being written, stays
    s.rxFrontOffset = 0;
    s.rxEmptied.push_back(std::move(s.rx.front()));
    s.rx.pop_front();
  }
  return total;
}
}  // namespace

std::optional<std::size_t> QuicConnection::takeBuffered(StreamState& s, std::span<std::uint8_t> out,
                                                        bool& report) {
  report = false;
  std::unique_lock lock(s.rxMutex);
  if (s.rxError || out.empty()) return std::nullopt;
  auto n = takeLocked(s, out, lock);
  if (!n || *n == 0) return std::nullopt;
  s.rxUnreported += *n;
  if (!s.rxReportPosted) report = s.rxReportPosted = true;
  return n;
}

void QuicConnection::reportConsumed(StreamState& s) {
  std::size_t n = 0;
  bool wake = false;
  {
    std::lock_guard lock(s.rxMutex);
    n = s.rxUnreported;
    s.rxUnreported = 0;
    s.rxReportPosted = false;
    wake = std::exchange(s.rxTakeWaiting, false);
  }
  if (n) consumed(s, n);
  if (wake) s.rxSignal.notify();  // what that reader left may be there for another
}

void QuicConnection::consumed(StreamState& s, std::size_t n) {
  unread_ -= std::min<std::uint64_t>(unread_, n);
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

void QuicConnection::resetStream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (!s->txError) s->txError = Error(Error::Kind::closed, "stream reset locally");
  s->txSignal.notify();
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  scheduleFlush();
}

void QuicConnection::stopStream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  std::size_t buffered = 0;
  {
    std::lock_guard lock(s->rxMutex);
    publishLocked(*s);
    if (!s->rx.empty()) buffered = (s->rx.size() - 1) * kRxChunk + s->rxTailPublished;
    // Bytes a reader is copying out are credited when it reports them.
    buffered -= std::min(buffered, s->rxFrontOffset + s->rxTakingBytes);
    discardLocked(*s);
    s->rxStopped = true;
    if (!s->rxError && !s->rxFin) s->rxError = Error(Error::Kind::closed, "stream stopped locally");
  }
  s->rxSignal.notify();
  if (state_ != State::handshaking && state_ != State::established) {
    unread_ -= std::min<std::uint64_t>(unread_, buffered);
    return;
  }
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  unread_ -= std::min<std::uint64_t>(unread_, buffered);
  if (buffered) ngtcp2_conn_extend_max_offset(conn_, buffered);
  scheduleFlush();
}

}  // namespace peernet::detail
