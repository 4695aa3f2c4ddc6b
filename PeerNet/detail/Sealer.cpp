#include <ngtcp2/ngtcp2_crypto.h>

#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <cstring>

namespace peernet::detail {

std::vector<std::uint8_t> SealLane::take(bool force) {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  if (allocated_ < kBuffers || force) {
    ++allocated_;
    return std::vector<std::uint8_t>(bufferSize_);
  }
  starved_ = true;
  return {};
}

void SealLane::setOnFree(std::function<void()> onFree) {
  std::lock_guard lock(mutex_);
  onFree_ = std::move(onFree);
}

void SealLane::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return inFlight_ == 0; });
}

bool SealLane::busy() {
  std::lock_guard lock(mutex_);
  return inFlight_ > 0;
}

void SealLane::submitted() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
}

void SealLane::finished(std::vector<std::uint8_t> buffer) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (allocated_ > kBuffers) {
      --allocated_;  // an extra one, forced out of a full lane
    } else {
      buffer.resize(bufferSize_);
      free_.push_back(std::move(buffer));
    }
    --inFlight_;
    if (starved_) {
      starved_ = false;
      wake = onFree_;
    }
    if (inFlight_ == 0) idle_.notify_all();
  }
  if (wake) wake();
}

void Sealer::seal(std::uint8_t* base, const SealJob& job) {
  std::uint8_t* packet = base + job.packet;
  std::uint8_t* payload = packet + job.headerLength;
  if (ngtcp2_crypto_encrypt(payload, &job.aead, &job.aeadContext, payload, job.payloadLength,
                            job.nonce.data(), job.nonceLength, packet, job.headerLength) != 0) {
    // Never let plaintext out: the peer drops this packet, and QUIC treats it as lost.
    std::memset(payload, 0, job.payloadLength + job.aead.max_overhead);
  }
  std::uint8_t mask[NGTCP2_HP_SAMPLELEN];
  if (ngtcp2_crypto_hp_mask(mask, &job.hp, &job.hpContext, packet + job.sampleOffset) != 0)
    std::memset(mask, 0xff, sizeof mask);
  // Short header: the packet number's length is in the still unmasked first byte.
  std::size_t pnLength = std::size_t(packet[0] & 0x03) + 1;
  packet[0] ^= mask[0] & 0x1f;
  std::uint8_t* pn = packet + job.headerLength - pnLength;
  for (std::size_t i = 0; i < pnLength; ++i) pn[i] ^= mask[i + 1];
}

void Sealer::submit(SealBatch batch) {
  auto lane = batch.lane;
  lane->submitted();
  auto shared = std::make_shared<SealBatch>(std::move(batch));
  bool posted = sealing_.post([this, shared] {
    for (const auto& job : shared->jobs) seal(shared->buffer.data(), job);
    // One thread seals and one sends, each in submission order.
    bool sending = sending_.post([this, shared] {
      send_(shared->to, shared->buffer.data(), shared->size, shared->segment);
      shared->lane->finished(std::move(shared->buffer));
    });
    if (!sending) shared->lane->finished(std::move(shared->buffer));
  });
  if (!posted) lane->finished(std::move(shared->buffer));
}

}  // namespace peernet::detail
