#pragma once

// Opening 1-RTT packets off the connection's strand. The receiving thread
// removes header protection and decrypts each short-header packet with its
// own copy of the connection's receive keys, keeping the packet untouched;
// ngtcp2 then reads the packet as usual, and the mask and plaintext computed
// here stand in for its own header-protection and decryption calls, once the
// packet number it derives gives the very nonce used here.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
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

// The receive keys of a connection's first 1-RTT key phase, in kLanes
// copies: the receiving thread and its helper open parts of a batch at
// once, each with its own lane, since a cipher context is not to be shared.
// One helper keeps up with a sender's strand; a second gained nothing.
class OpenKeys {
 public:
  static constexpr std::size_t kLanes = 2;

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
  // unchanged, if it does not open with these keys. One thread at a time
  // per `lane` (< kLanes).
  bool open(std::span<const std::uint8_t> packet, std::uint8_t* plaintext, OpenResult& result,
            std::size_t lane = 0);

 private:
  struct Lane {
    ngtcp2_crypto_aead_ctx aead{};
    ngtcp2_crypto_cipher_ctx hp{};
  };
  OpenKeys() = default;

  ngtcp2_crypto_aead aead_{};
  ngtcp2_crypto_cipher hp_{};
  std::array<Lane, kLanes> lanes_{};
  std::array<std::uint8_t, 32> iv_{};
  std::size_t ivLength_ = 0;
  std::size_t dcidLength_ = 0;
  // The largest packet number opened, in any lane. Lanes opening at once
  // decode against a slightly older one; a wrong guess only fails to open,
  // and the strand decrypts that packet itself.
  std::atomic<std::int64_t> largest_ = -1;
};

}  // namespace peernet::detail
