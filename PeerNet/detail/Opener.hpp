#pragma once

// Opening 1-RTT packets off the connection's strand. The receiving thread
// removes header protection and decrypts each short-header packet with its
// own copy of the connection's receive keys, keeping the packet untouched;
// ngtcp2 then reads the packet as usual, and the mask and plaintext computed
// here stand in for its own header-protection and decryption calls, once the
// packet number it derives gives the very nonce used here.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace peernet::detail {

// What opening one packet produced.
struct OpenResult {
  bool opened = false;
  std::array<std::uint8_t, 5> mask{};
  std::array<std::uint8_t, 32> nonce{};
  std::uint32_t nonceLength = 0;
  std::uint32_t plaintextLength = 0;
};

// The receive keys of a connection's first 1-RTT key phase. Used by one
// thread: the receiving one.
class OpenKeys {
 public:
  // Null when the cipher is not one this can open (then the strand decrypts).
  static std::shared_ptr<OpenKeys> create(const ngtcp2_crypto_aead& aead,
                                          const ngtcp2_crypto_cipher& hp,
                                          std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> hpKey,
                                          std::size_t dcidLength);
  ~OpenKeys();
  OpenKeys(const OpenKeys&) = delete;
  OpenKeys& operator=(const OpenKeys&) = delete;

  // Opens `packet` (one short-header packet: a whole datagram) into
  // `plaintext` (room for the packet's length). False, with `packet`
  // unchanged, if it does not open with these keys.
  bool open(std::span<const std::uint8_t> packet, std::uint8_t* plaintext, OpenResult& result);

 private:
  OpenKeys() = default;

  ngtcp2_crypto_aead aead_{};
  ngtcp2_crypto_aead_ctx aeadContext_{};
  ngtcp2_crypto_cipher hp_{};
  ngtcp2_crypto_cipher_ctx hpContext_{};
  std::array<std::uint8_t, 32> iv_{};
  std::size_t ivLength_ = 0;
  std::size_t dcidLength_ = 0;
  std::int64_t largest_ = -1;  // the largest packet number opened
};

}  // namespace peernet::detail
