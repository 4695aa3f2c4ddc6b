/*
 * Removes header protection from short-header QUIC packets and decrypts them, leaving the packet
 * itself unwritten. Each lane gets its own header cipher and AEAD context at creation, and opening
 * a packet fills an OpenResult with the mask, nonce and plaintext length used. The one thing lanes
 * change in common is the largest packet number opened, an atomic that later truncated numbers are
 * decoded against.
 */
#include <ngtcp2/ngtcp2_crypto.h>

#include <PeerNet/detail/HeaderCipher.hpp>
#include <PeerNet/detail/Opener.hpp>
#include <cstring>

namespace peernet::detail {

namespace {
constexpr std::size_t kSampleLength = 16;

// RFC 9000, appendix A.3.
std::int64_t decodePacketNumber(std::int64_t largest, std::uint64_t truncated, std::size_t bits) {
  // With largest 1000 and a single byte 5 received, expected is 1001 and the candidate 768 + 5 =
  // 773. That is more than half a window (128) too low, so 773 + 256 = 1029 is returned.
  std::int64_t expected = largest + 1;
  std::int64_t win = std::int64_t(1) << bits;
  std::int64_t hwin = win / 2;
  std::int64_t mask = win - 1;
  std::int64_t candidate = (expected & ~mask) | std::int64_t(truncated);
  if (candidate <= expected - hwin && candidate < (std::int64_t(1) << 62) - win)
    return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}
}  // namespace

std::shared_ptr<OpenKeys> OpenKeys::create(const ngtcp2_crypto_aead& aead,
                                           const ngtcp2_crypto_cipher& hp,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> hpKey,
                                           std::size_t dcidLength) {
  // The packet number is mixed into the last 8 bytes of the IV, iv_ holds 32, and the header copy
  // in open has room for NGTCP2_MAX_CIDLEN bytes of connection ID.
  if (iv.size() < 8 || iv.size() > 32 || dcidLength > NGTCP2_MAX_CIDLEN) return nullptr;
  std::shared_ptr<OpenKeys> keys(new OpenKeys);
  keys->aead_ = aead;
  keys->hp_ = hp;
  for (auto& lane : keys->lanes_) {
    if (!makeHeaderCipher(hp, hpKey, lane.hp)) return nullptr;
    if (ngtcp2_crypto_aead_ctx_decrypt_init(&lane.aead, &aead, key.data(), iv.size()) != 0)
      return nullptr;
  }
  std::memcpy(keys->iv_.data(), iv.data(), iv.size());
  keys->ivLength_ = iv.size();
  keys->dcidLength_ = dcidLength;
  return keys;
}

OpenKeys::~OpenKeys() {
  for (auto& lane : lanes_) {
    ngtcp2_crypto_aead_ctx_free(&lane.aead);
    freeHeaderCipher(lane.hp);
  }
}

bool OpenKeys::open(std::span<const std::uint8_t> packet, std::uint8_t* plaintext,
                    OpenResult& result, std::size_t lane) {
  result.opened = false;
  if (lane >= kLanes) return false;
  auto& ctx = lanes_[lane];
  std::size_t pnOffset = 1 + dcidLength_;
  // The sample starts 4 bytes after the packet number's start whatever its real length, which is
  // still masked here. With an 8-byte connection ID a packet needs 1 + 8 + 4 + 16 = 29 bytes.
  if (packet.size() < pnOffset + 4 + kSampleLength || (packet[0] & 0x80)) return false;
  std::uint8_t mask[kSampleLength];
  if (ngtcp2_crypto_hp_mask(mask, &hp_, &ctx.hp, packet.data() + pnOffset + 4) != 0) return false;
  // The header, unprotected, in a copy: it is the associated data.
  std::uint8_t header[1 + NGTCP2_MAX_CIDLEN + 4];
  std::memcpy(header, packet.data(), pnOffset + 4);
  header[0] ^= mask[0] & 0x1f;
  if (header[0] & 0x04) return false;  // another key phase: the strand handles key updates
  std::size_t pnLength = std::size_t(header[0] & 0x03) + 1;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pnLength; ++i) {
    header[pnOffset + i] ^= mask[1 + i];
    truncated = (truncated << 8) | header[pnOffset + i];
  }
  std::int64_t largest = largest_.load(std::memory_order_relaxed);
  std::int64_t pn = decodePacketNumber(largest, truncated, pnLength * 8);
  std::size_t aadLength = pnOffset + pnLength;
  std::size_t tag = aead_.max_overhead;
  // Keeps cipherLength - tag below from wrapping around.
  if (packet.size() < aadLength + tag) return false;
  std::memcpy(result.nonce.data(), iv_.data(), ivLength_);
  // The lowest byte goes last: with a 12-byte IV, packet number 0x0102 changes byte 11 by 0x02 and
  // byte 10 by 0x01.
  for (std::size_t i = 0; i < 8; ++i)
    result.nonce[ivLength_ - 1 - i] ^= std::uint8_t(std::uint64_t(pn) >> (8 * i));
  std::size_t cipherLength = packet.size() - aadLength;
  if (ngtcp2_crypto_decrypt(plaintext, &aead_, &ctx.aead, packet.data() + aadLength, cipherLength,
                            result.nonce.data(), ivLength_, header, aadLength) != 0)
    return false;
  // Raised only after decryption has authenticated the packet, so a forged number cannot shift
  // later decoding. A failed exchange reloads largest, and the loop ends once another lane has
  // stored a higher one.
  while (pn > largest && !largest_.compare_exchange_weak(largest, pn, std::memory_order_relaxed)) {
  }
  std::memcpy(result.mask.data(), mask, result.mask.size());
  result.nonceLength = std::uint32_t(ivLength_);
  result.plaintextLength = std::uint32_t(cipherLength - tag);
  result.opened = true;
  return true;
}

}  // namespace peernet::detail
