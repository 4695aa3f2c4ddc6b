// The sending path, from the send queue to the socket or the sealing workers.
// What it does for every packet is in this one file, so its helpers inline.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/Prefetch.hpp>
#include <PeerNet/detail/QuicInternal.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/StreamFrame.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <string>
#include <utility>

namespace peernet::detail {

namespace {
// ngtcp2 sends up to a millisecond ahead of its pacing; a shorter gap than
// this goes by while the strand turns to what else waits for it.
constexpr std::uint64_t kPacingSlack = NGTCP2_MILLISECONDS;
// What ngtcp2 copies as new stream data for the workers' packets: the real
// bytes go in on the worker (SealJob::sources), so the strand never reads
// them. Read-only and always in the cache.
alignas(64) const std::uint8_t kPlaceholder[kMaxUdpPayload] = {};
}  // namespace

void QuicConnection::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

void QuicConnection::queueStream(StreamState& s) {
  if (s.queued || s.txBlocked || s.txError) return;
  if (s.txSent == s.txWritten && (!s.finQueued || s.finSent)) return;
  auto it = streams_.find(s.id);
  if (it == streams_.end()) return;
  auto shared = it->second;
  s.queued = true;
  sendQueue_.push_back(std::move(shared));
  scheduleFlush();
}

void QuicConnection::flush() {
  flushScheduled_ = false;
  if (!rxNotify_.empty()) {
    auto streams = std::move(rxNotify_);
    rxNotify_.clear();
    for (auto& st : streams) {
      st->rxNotifyPending = false;
      {
        std::lock_guard lock(st->rxMutex);
        publishLocked(*st);
      }
      st->rxSignal.notify();
    }
  }
  if (state_ != State::handshaking && state_ != State::established) return;
  if (waitingWritable_) return;
  if (!writePackets(nowNs())) return;
  updateSnapshot();
  armTimer();
}

void QuicConnection::onWritable() {
  waitingWritable_ = false;
  if (state_ == State::closing && closeUnsent_) sendClose();
  if (state_ != State::handshaking && state_ != State::established) return;
  if (txSize_ && !sendBatch()) return;
  releaseTxBuffer();
  flush();
}

bool QuicConnection::sendBatch() {
  if (!host_->sendPackets(txDest_, txBuffer_.data(), txSize_, txSegment_, txRelay_.get())) {
    waitingWritable_ = true;
    host_->notifyWhenWritable(shared_from_this());
    return false;
  }
  txSize_ = 0;
  txSegment_ = 0;
  return true;
}

void QuicConnection::releaseTxBuffer() {
  if (txSize_ == 0 && !txBuffer_.empty()) host_->txBuffers().give(std::exchange(txBuffer_, {}));
}

namespace {
// As much as one packet can carry, from the send cursor on.
std::size_t gather(StreamState& s, ngtcp2_vec* vec, std::size_t max, bool& all) {
  std::size_t n = 0, covered = 0;
  std::size_t off = s.txCursorOffset;
  std::size_t i = s.txCursorChunk;
  for (; i < s.tx.size() && n < max && covered < kMaxUdpPayload; ++i) {
    auto& chunk = s.tx[i];
    if (chunk.size() > off) {
      vec[n].base = chunk.data() + off;
      vec[n].len = chunk.size() - off;
      covered += vec[n].len;
      ++n;
    }
    off = 0;
  }
  all = i >= s.tx.size();
  return n;
}

void advance(StreamState& s, std::size_t n) {
  s.txSent += n;
  while (n > 0) {
    auto& chunk = s.tx[s.txCursorChunk];
    std::size_t take = std::min(n, chunk.size() - s.txCursorOffset);
    s.txCursorOffset += take;
    n -= take;
    if (s.txCursorOffset == chunk.size()) {
      ++s.txCursorChunk;
      s.txCursorOffset = 0;
    }
  }
  // A cursor at the end of a chunk that may still grow stays on it.
  if (s.txCursorOffset == 0 && s.txCursorChunk > 0 && s.txCursorChunk == s.tx.size()) {
    auto& last = s.tx.back();
    if (last.size() < last.capacity()) {
      --s.txCursorChunk;
      s.txCursorOffset = last.size();
    }
  }
}

}  // namespace

bool QuicConnection::writePackets(std::uint64_t ts) {
  // Stream data goes through the worker; a flush with nothing but control
  // frames (acknowledgements above all) is sealed here, at once, rather than
  // queued behind the worker's batches, unless batches are still with the
  // worker: this thread seals with the keys the worker uses, and must not
  // while it does.
  bool worthSealing = !sendQueue_.empty() || (lane_ && lane_->busy());
  auto* sealer = state_ == State::established && worthSealing ? host_->sealer() : nullptr;
  if (sealer && !lane_) {
    lane_ = std::make_shared<SealLane>(kBatchPackets * kMaxUdpPayload);
    lane_->setOnFree([weak = weak_from_this(), strand = strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->scheduleFlush();
      });
    });
  }
  if (sealer && sealBuffer_.empty() && !nextSealBuffer()) return true;  // resumes on return
  if (!sealer && txBuffer_.empty()) txBuffer_ = host_->txBuffers().take();
  auto buffer = [&]() -> PacketBuffer& { return sealer ? sealBuffer_ : txBuffer_; };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  // No more in one go than ngtcp2's send quantum, in whole batches: it paces
  // the rest. A whole flush at once overflows the short queues of a long
  // path, and cubic then backs off for seconds.
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_) / kMaxUdpPayload;
  std::size_t maxPackets = std::clamp<std::size_t>(quantum / kBatchPackets * kBatchPackets,
                                                   kBatchPackets, kMaxPacketsPerFlush);
  txSize_ = 0;
  txSegment_ = 0;
  for (;;) {
    // The queue holds the stream while it is at its front. Not a copy of the
    // shared pointer: its atomic count, taken and dropped for every packet,
    // showed as a tenth of the strand's time.
    StreamState* s = nullptr;
    while (!sendQueue_.empty()) {
      auto& front = sendQueue_.front();
      bool pending = front->txSent < front->txWritten || (front->finQueued && !front->finSent);
      if (pending && !front->txBlocked && !front->txError) {
        s = front.get();
        break;
      }
      front->queued = false;
      sendQueue_.pop_front();
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    bool fin = false;
    std::int64_t id = -1;
    placeholderGiven_ = false;
    if (s) {
      id = s->id;
      bool all = false;
      nvec = gather(*s, vec, 16, all);
      fin = s->finQueued && all;
      if (sealer && nvec > 0) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < nvec; ++i) total += vec[i].len;
        std::size_t n = std::min(total, kMaxUdpPayload);
        if (n < total) fin = false;
        vec[0] = {const_cast<std::uint8_t*>(kPlaceholder), n};
        nvec = 1;
        placeholderGiven_ = true;
      }
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize datalen = -1;
    // For the workers, ngtcp2 builds each packet in a buffer only this
    // thread touches, and one copy moves it into the batch: its many small
    // writes straight into lines a worker held last each waited for them.
    std::uint8_t* dest = sealer ? packetBuffer_.data() : txBuffer_.data() + txSize_;
    ngtcp2_ssize n;
    {
      SealingScope scope(this, sealer != nullptr);
      writingStream_ = s;
      StackClock::Call timed(stackClock_);
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, kMaxUdpPayload, &datalen, flags, id,
                                    vec, nvec, ts);
      writingStream_ = nullptr;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->txBlocked = true;
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->txError) {
          // The peer sent STOP_SENDING: ngtcp2 reset the sending half on
          // its own, and says so only here (its stop-sending callback is
          // for our own reading stopping, which leaves this half alone).
          s->txError = Error(Error::Kind::streamReset, "peer stopped reading");
          s->txSignal.notify();
        }
        s->queued = false;
        sendQueue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance(*s, std::size_t(datalen));
        if (fin && s->txSent == s->txWritten) s->finSent = true;
        continue;
      }
      pendingJobs_.clear();
      closeWithLibraryError(int(n));
      return false;
    }
    if (s && datalen >= 0) {
      advance(*s, std::size_t(datalen));
      if (fin && s->txSent == s->txWritten) s->finSent = true;
      if (sendQueue_.size() > 1 && sendQueue_.front().get() == s) {  // round robin between streams
        auto front = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        sendQueue_.push_back(std::move(front));
      }
    }
    if (n == 0) {
      pendingJobs_.clear();
      break;
    }
    std::size_t size = std::size_t(n);
    // Path validation interleaves packets for another path (and maybe
    // another relay) with the current one's.
    bool sameDest = ps.path.remote.addrlen == txDest_.size() &&
                    std::memcmp(ps.path.remote.addr, txDest_.data(), txDest_.size()) == 0 &&
                    ps.path.local.addrlen == txLocal_.size() &&
                    std::memcmp(ps.path.local.addr, txLocal_.data(), txLocal_.size()) == 0;
    if (txSize_ > 0 && (size > txSegment_ || !sameDest)) {
      // This packet cannot join the batch: send the batch, then start anew.
      std::size_t before = txSize_;
      if (sealer) {
        // ngtcp2 has sent the packet: it needs a buffer even if all are out.
        submitSealed(before);
        sealBuffer_ = lane_->take(true);
      } else {
        if (!host_->sendPackets(txDest_, txBuffer_.data(), before, txSegment_, txRelay_.get())) {
          // The socket is full: the batch is lost like any dropped datagram.
        }
        std::memmove(txBuffer_.data(), txBuffer_.data() + before, size);
      }
      txSize_ = 0;
      txSegment_ = 0;
    }
    if (txSize_ == 0) {
      if (!sameDest) {
        txDest_ = toEndpoint(ps.path.remote);
        txLocal_ = toEndpoint(ps.path.local);
        txRelay_ = relayAt(txLocal_);
      }
      txSegment_ = size;
    }
    // The stream bytes the worker puts in are not copied, nor the room for
    // the tag it writes: that lies on a line this thread writes nothing
    // else to, and a store would first fetch it from the worker's core.
    std::size_t skipAt = size, skipEnd = size, sealedEnd = size;
    if (!pendingJobs_.empty()) {
      const auto& job = pendingJobs_.back();
      sealedEnd = job.packet + job.headerLength + job.payloadLength;
      if (job.sourceCount) {
        skipAt = job.packet + job.dataAt;
        skipEnd = skipAt + job.dataLength;
      }
      skipAt = std::min(skipAt, sealedEnd);
      skipEnd = std::min(skipEnd, sealedEnd);
    }
    // The jobs before the packet's bytes: read after the copy, they would
    // wait for all its stores, into lines a worker may still hold, to land.
    bool readsStream = false;
    for (const auto& job : pendingJobs_) {
      if (!sealKeys_ || job.aeadContext.native_handle != sealKeys_->copyOf)
        batchKeysCopied_ = false;
      readsStream |= job.sourceCount > 0;
      sealJobs_.push_back(job);
      sealJobs_.back().packet += std::uint32_t(txSize_);
    }
    if (readsStream && s) holdForBatch(*s);
    pendingJobs_.clear();
    if (sealer) {
      std::memcpy(sealBuffer_.data() + txSize_, dest, skipAt);
      std::memcpy(sealBuffer_.data() + txSize_ + skipEnd, dest + skipEnd, sealedEnd - skipEnd);
    }
    txSize_ += size;
    ++packets;
    countOne(packetsSent_);
    bool full = size < txSegment_ || txSize_ + kMaxUdpPayload > buffer().size();
    if (full || packets >= maxPackets) {
      if (!sealer) {
        if (!sendBatch()) return false;
      } else {
        submitSealed(txSize_);
        // With every buffer in flight, the worker wakes us when one returns.
        if (!nextSealBuffer()) break;
      }
    }
    if (sealer) prefetchNextPacket();
    if (packets >= maxPackets) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      releaseTxBuffer();
      // Past the quantum, the pacing timer (in ngtcp2's expiry) resumes,
      // unless the gap it asks for is too short to be worth a timer.
      if (maxPackets == kMaxPacketsPerFlush || ngtcp2_conn_get_expiry(conn_) <= ts + kPacingSlack)
        scheduleFlush();
      return true;
    }
  }
  if (txSize_) {
    if (!sealer) {
      if (!sendBatch()) return false;
    } else {
      submitSealed(txSize_);
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  releaseTxBuffer();
  return true;
}

void QuicConnection::prefetchNextPacket() {
  // Where the next packet's header and seal job go were last written on
  // other cores: fetched now, they arrive while ngtcp2 builds it. Its stream
  // bytes are the worker's to copy.
  if (txSize_ + kMaxUdpPayload <= sealBuffer_.size())
    prefetchForWrite(sealBuffer_.data() + txSize_, 64);
  if (sealJobs_.size() < sealJobs_.capacity())
    prefetchForWrite(sealJobs_.data() + sealJobs_.size(), sizeof(SealJob));
}

// 1-RTT packets written by writePackets are sealed later, on the worker:
// record what ngtcp2 would have used. Long-header packets seal here.
int QuicConnection::Callbacks::encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                       const ngtcp2_crypto_aead_ctx* aeadCtx,
                                       const std::uint8_t* plaintext, std::size_t plaintextLen,
                                       const std::uint8_t* nonce, std::size_t nonceLen,
                                       const std::uint8_t* aad, std::size_t aadLen) {
  StackClock::Callback ours;
  auto* c = sealingFor;
  bool shortHeader = aadLen > 0 && !(aad[0] & 0x80);
  if (auto* w = writingFor; w && shortHeader && w->sealKeys_ && !w->sealKeys_->copyOf)
    w->sealKeys_->copyOf = aeadCtx->native_handle;  // the keys' first use: the same ones
  if (c && dest == plaintext && shortHeader && nonceLen <= 32 && aad >= c->packetBuffer_.data() &&
      aad + aadLen == dest &&
      dest + plaintextLen + aead->max_overhead <=
          c->packetBuffer_.data() + c->packetBuffer_.size()) {
    SealJob job;
    job.packet = std::uint32_t(aad - c->packetBuffer_.data());
    job.headerLength = std::uint32_t(aadLen);
    job.payloadLength = std::uint32_t(plaintextLen);
    if (!c->fillStreamData(dest, plaintextLen, &job)) return NGTCP2_ERR_CALLBACK_FAILURE;
    job.dataAt += std::uint32_t(aadLen);
    std::memcpy(job.nonce.data(), nonce, nonceLen);
    job.nonceLength = std::uint32_t(nonceLen);
    job.aead = *aead;
    job.aeadContext = *aeadCtx;
    c->pendingJobs_.push_back(job);
    c->hpPending_ = true;
    return 0;
  }
  if (auto* w = writingFor; w && shortHeader) {
    // Sealed here: every stream byte must be in place now. ngtcp2 seals
    // in place.
    if (dest != plaintext || !w->fillStreamData(dest, plaintextLen, nullptr))
      return NGTCP2_ERR_CALLBACK_FAILURE;
    if (c) countOne(c->protectionFallbacks_);  // the workers were to seal it
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, aeadCtx, plaintext, plaintextLen, nonce, nonceLen,
                                  aad, aadLen);
}

int QuicConnection::Callbacks::hpMask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                                      const ngtcp2_crypto_cipher_ctx* hpCtx,
                                      const std::uint8_t* sample) {
  StackClock::Callback ours;
  auto* c = sealingFor;
  if (c && c->hpPending_) {
    c->hpPending_ = false;
    auto& job = c->pendingJobs_.back();
    job.sampleOffset = std::uint32_t(sample - (c->packetBuffer_.data() + job.packet));
    job.hp = *hp;
    job.hpContext = *hpCtx;
    // A zero mask leaves the header for the worker to protect.
    std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
    return 0;
  }
  if (auto* o = opening; o && !o->maskUsed) {
    // Header protection keys never change: the worker's mask is this one.
    o->maskUsed = true;
    std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
    std::memcpy(dest, o->result->mask.data(), o->result->mask.size());
    return 0;
  }
  return ngtcp2_crypto_hp_mask_cb(dest, hp, hpCtx, sample);
}

namespace {
// Copies `length` bytes at stream offset `offset` out of the send buffer.
bool copyWritten(const StreamState& s, std::uint64_t offset, std::size_t length,
                 std::uint8_t* out) {
  if (offset < s.txBase || offset + length > s.txWritten) return false;
  std::uint64_t at = s.txBase;
  for (const auto& chunk : s.tx) {
    if (length == 0) break;
    if (offset < at + chunk.size()) {
      std::size_t from = std::size_t(offset - at);
      std::size_t n = std::min(length, chunk.size() - from);
      std::memcpy(out, chunk.data() + from, n);
      out += n;
      offset += n;
      length -= n;
    }
    at += chunk.size();
  }
  return length == 0;
}

// Where the `length` bytes from the send cursor on lie, as at most
// SealJob::kMaxSources pieces.
bool locateUnsent(const StreamState& s, std::size_t length, SealJob& job) {
  std::size_t off = s.txCursorOffset;
  job.sourceCount = 0;
  for (std::size_t i = s.txCursorChunk; i < s.tx.size() && length > 0; ++i, off = 0) {
    const auto& chunk = s.tx[i];
    if (chunk.size() <= off) continue;
    if (job.sourceCount == SealJob::kMaxSources) return false;
    std::size_t n = std::min(length, chunk.size() - off);
    job.sources[job.sourceCount] = chunk.data() + off;
    job.sourceLengths[job.sourceCount] = std::uint32_t(n);
    ++job.sourceCount;
    length -= n;
  }
  return length == 0;
}
}  // namespace

bool QuicConnection::fillStreamData(std::uint8_t* payload, std::size_t length, SealJob* job) {
  // ngtcp2 0.12 answers the peer's STOP_SENDING with a RESET_STREAM of the
  // same code and tells nothing else. A writer waiting on flow control, or
  // on bytes that will now never be resent, learns of it only from this.
  auto onReset = [&](const ResetStreamAt& r) {
    auto* s = streamFor(r.id);
    if (s && !s->txError) {  // unset: not a reset of our own
      s->txError = Error(Error::Kind::streamReset,
                         "peer stopped reading with code " + std::to_string(r.code));
      s->txSignal.notify();
    }
    return true;
  };
  auto fill = [&](const StreamFrameAt& f) {
    if (f.length == 0) return true;
    auto* s = streamFor(f.id);
    if (!s) return false;
    if (s == writingStream_ && f.offset == s->txSent) {  // the bytes just given to ngtcp2
      if (!placeholderGiven_) return true;
      if (job && job->sourceCount == 0) {
        if (locateUnsent(*s, f.length, *job)) {
          job->dataAt = std::uint32_t(f.dataStart);
          job->dataLength = std::uint32_t(f.length);
          return true;
        }
        job->sourceCount = 0;  // in too many pieces: copied here instead
      }
    }
    // Sent before (ngtcp2 copies again whatever it was given then), or new
    // bytes the worker cannot take.
    return copyWritten(*s, f.offset, f.length, payload + f.dataStart);
  };
  return forEachStreamFrame(payload, length, fill, onReset);
}

void QuicConnection::submitSealed(std::size_t size) {
  SealBatch batch;
  batch.buffer = std::move(sealBuffer_);
  batch.size = size;
  batch.segment = txSegment_;
  batch.to = txDest_;
  batch.relay = txRelay_;
  batch.jobs = std::move(sealJobs_);
  batch.lane = lane_;
  if (batchKeysCopied_) batch.keys = sealKeys_;
  batchKeysCopied_ = true;
  batch.streams = std::move(batchStreams_);
  batchStreams_.clear();
  heldLast_ = nullptr;
  countOne(sealedByWorkers_, batch.jobs.size());
  sealJobs_ = {};
  sealJobs_.reserve(kBatchPackets);  // one allocation per batch, not one per doubling
  sealBuffer_.clear();
  txSize_ = 0;
  txSegment_ = 0;
  host_->sealer()->submit(std::move(batch));
}

bool QuicConnection::nextSealBuffer() {
  sealBuffer_ = lane_->take();
  return !sealBuffer_.empty();
}

void QuicConnection::holdForBatch(const StreamState& s) {
  if (heldLast_ == &s) return;  // one count per batch, not per packet
  if (auto it = streams_.find(s.id); it != streams_.end()) {
    batchStreams_.push_back(it->second);
    heldLast_ = &s;
  }
}

}  // namespace peernet::detail
