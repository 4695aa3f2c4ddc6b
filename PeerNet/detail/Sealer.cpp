/*
 * Encrypts batches of QUIC packets on two workers and sends them in the order they were submitted.
 * submit() gives a batch a ticket and posts it; a worker seals its packets in place, waits for the
 * ticket's turn, sends, passes the turn on and hands the buffer back to the batch's lane. The lane
 * pools buffers and counts batches in flight under its mutex, which tells it when releases and
 * idle callbacks are due.
 */
#include <ngtcp2/ngtcp2_crypto.h>

#include <PeerNet/detail/HeaderCipher.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <cstring>

namespace peernet::detail {

std::shared_ptr<SealKeys> SealKeys::create(const ngtcp2_crypto_aead& aead,
                                           const ngtcp2_crypto_cipher& hp,
                                           std::span<const std::uint8_t> key, std::size_t ivLength,
                                           std::span<const std::uint8_t> hpKey) {
  std::shared_ptr<SealKeys> keys(new SealKeys);
  // Null when either step fails; dropping the half-made object runs the destructor, which frees
  // both contexts.
  if (!makeHeaderCipher(hp, hpKey, keys->hp)) return nullptr;
  if (ngtcp2_crypto_aead_ctx_encrypt_init(&keys->aead, &aead, key.data(), ivLength) != 0)
    return nullptr;
  return keys;
}

SealKeys::~SealKeys() {
  ngtcp2_crypto_aead_ctx_free(&aead);
  freeHeaderCipher(hp);
}

PacketBuffer SealLane::take(bool force) {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // `force` goes past the limit, and finished() discards a buffer while the lane has too many.
  // Otherwise the caller gets an empty one, and starved_ asks for a single onFree_ call.
  if (allocated_ < kBuffers || force) {
    ++allocated_;
    return PacketBuffer(bufferSize_);
  }
  starved_ = true;
  return {};
}

void SealLane::setOnFree(std::function<void()> onFree) {
  std::lock_guard lock(mutex_);
  onFree_ = std::move(onFree);
}

void SealLane::whenIdle(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (inFlight_ > 0) {
      onIdle_.push_back(std::move(then));
      return;
    }
  }
  then();
}

// Waits for as many batches as were submitted so far: with 5 submitted and 3 finished, `release`
// runs once finished_ reaches 5 or nothing is in flight.
void SealLane::retire(std::function<void()> release) {
  {
    std::lock_guard lock(mutex_);
    if (inFlight_ > 0) {
      retired_.emplace_back(submitted_, std::move(release));
      return;
    }
  }
  release();
}

bool SealLane::busy() {
  std::lock_guard lock(mutex_);
  return inFlight_ > 0;
}

void SealLane::submitted() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
  ++submitted_;
}

void SealLane::finished(PacketBuffer buffer, bool dropped) {
  std::function<void()> wake;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (allocated_ > kBuffers) {
      --allocated_;  // an extra one, forced out of a full lane
    } else {
      buffer.resize(bufferSize_);
      free_.push_back(std::move(buffer));
    }
    --inFlight_;
    // Dropped batches count in submitted_ but not here, so a release may wait longer, at the
    // latest until the lane is idle.
    if (!dropped) ++finished_;
    if (starved_) {
      starved_ = false;
      wake = onFree_;
    }
    while (!retired_.empty() && (retired_.front().first <= finished_ || inFlight_ == 0)) {
      due.push_back(std::move(retired_.front().second));
      retired_.pop_front();
    }
    if (inFlight_ == 0)
      for (auto& f : onIdle_) due.push_back(std::move(f));
    if (inFlight_ == 0) onIdle_.clear();
  }
  // Outside the lock, so that a callback can use the lane without deadlocking on its mutex.
  for (auto& f : due) f();
  if (wake) wake();
}

// The order matters: the header is authenticated unmasked, and the mask comes from a sample of the
// ciphertext, so encryption precedes masking.
void Sealer::seal(std::uint8_t* base, const SealJob& job, const SealKeys* keys) {
  std::uint8_t* packet = base + job.packet;
  std::uint8_t* payload = packet + job.headerLength;
  std::uint8_t* data = packet + job.dataAt;
  for (std::size_t i = 0; i < job.sourceCount; ++i) {
    std::memcpy(data, job.sources[i], job.sourceLengths[i]);
    data += job.sourceLengths[i];
  }
  const auto* aeadContext = keys ? &keys->aead : &job.aeadContext;
  const auto* hpContext = keys ? &keys->hp : &job.hpContext;
  if (ngtcp2_crypto_encrypt(payload, &job.aead, aeadContext, payload, job.payloadLength,
                            job.nonce.data(), job.nonceLength, packet, job.headerLength) != 0) {
    // Never let plaintext out: the peer drops this packet, and QUIC treats it as lost.
    std::memset(payload, 0, job.payloadLength + job.aead.max_overhead);
  }
  std::uint8_t mask[NGTCP2_HP_SAMPLELEN];
  if (ngtcp2_crypto_hp_mask(mask, &job.hp, hpContext, packet + job.sampleOffset) != 0)
    std::memset(mask, 0xff, sizeof mask);
  // Short header: the packet number's length is in the still unmasked first byte.
  std::size_t pnLength = std::size_t(packet[0] & 0x03) + 1;
  // With a first byte of 0x41, pnLength is 2: mask[0] covers that byte's low five bits, mask[1]
  // and mask[2] the header's last two bytes.
  packet[0] ^= mask[0] & 0x1f;
  std::uint8_t* pn = packet + job.headerLength - pnLength;
  for (std::size_t i = 0; i < pnLength; ++i) pn[i] ^= mask[i + 1];
}

void Sealer::waitTurn(std::uint64_t ticket) {
  // The batch before is usually on its way out: wait awake a little first.
  for (int i = 0; i < 4096 && turn_.load(std::memory_order_acquire) != ticket; ++i) relaxCpu();
  for (auto seen = turn_.load(std::memory_order_acquire); seen != ticket;
       seen = turn_.load(std::memory_order_acquire))
    turn_.wait(seen, std::memory_order_acquire);
}

void Sealer::passTurn(std::uint64_t ticket) {
  turn_.store(ticket + 1, std::memory_order_release);
  turn_.notify_all();
}

void Sealer::submit(SealBatch batch) {
  auto lane = batch.lane;
  lane->submitted();
  if (workers_[0]->stopped() || workers_[1]->stopped()) {
    lane->finished(std::move(batch.buffer), true);
    return;
  }
  // Read here and raised only after posting, so submit() must not run twice at once. With keys,
  // tickets 0, 1, 2 go to workers 0, 1, 0.
  std::uint64_t ticket = nextTicket_;
  // The second worker seals with its own copy of the keys, when it has one.
  std::size_t worker = batch.keys ? ticket % 2 : 0;
  auto shared = std::make_shared<SealBatch>(std::move(batch));
  bool posted = workers_[worker]->post([this, shared, ticket, worker] {
    const SealKeys* keys = worker == 1 ? shared->keys.get() : nullptr;
    if (hooks_ && hooks_->beforeSealing) hooks_->beforeSealing(*shared);
    for (const auto& job : shared->jobs) seal(shared->buffer.data(), job, keys);
    waitTurn(ticket);
    send_(shared->to, shared->buffer.data(), shared->size, shared->segment, shared->relay.get());
    // Before finished(), so that the next batch's send does not wait for this lane's callbacks.
    passTurn(ticket);
    shared->lane->finished(std::move(shared->buffer));
  });
  if (posted)
    ++nextTicket_;  // a ticket not handed out is the next batch's
  else
    lane->finished(std::move(shared->buffer), true);
}

}  // namespace peernet::detail
