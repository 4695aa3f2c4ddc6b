// Sealing on the worker and opening on the receiving thread must agree with
// each other byte for byte, refuse anything altered, and leave a packet they
// cannot open exactly as it came.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <array>
#include <cstring>
#include <vector>

using namespace peernet::detail;

namespace {

constexpr std::size_t kCid = 18;
constexpr std::size_t kTag = 16;

struct Keys {
  std::array<std::uint8_t, 16> key{}, hpKey{};
  std::array<std::uint8_t, 12> iv{};
  ngtcp2_crypto_aead aead{};
  ngtcp2_crypto_cipher hp{};
  ngtcp2_crypto_aead_ctx aeadCtx{};
  ngtcp2_crypto_cipher_ctx hpCtx{};

  explicit Keys(std::uint8_t seed) {
    for (std::size_t i = 0; i < 16; ++i)
      key[i] = std::uint8_t(seed + i), hpKey[i] = std::uint8_t(seed * 3 + i);
    for (std::size_t i = 0; i < 12; ++i) iv[i] = std::uint8_t(seed * 7 + i);
    aead.native_handle = reinterpret_cast<void*>(std::intptr_t(GNUTLS_CIPHER_AES_128_GCM));
    aead.max_overhead = kTag;
    hp.native_handle = reinterpret_cast<void*>(std::intptr_t(GNUTLS_CIPHER_AES_128_CBC));
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&aeadCtx, &aead, key.data(), iv.size()), 0);
    gnutls_datum_t k{hpKey.data(), unsigned(hpKey.size())};
    gnutls_cipher_hd_t hd = nullptr;
    EXPECT_EQ(gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &k, nullptr), 0);
    hpCtx.native_handle = hd;
  }
  ~Keys() {
    ngtcp2_crypto_aead_ctx_free(&aeadCtx);
    gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(hpCtx.native_handle));
  }

  std::shared_ptr<OpenKeys> opener() const {
    return OpenKeys::create(aead, hp, key, iv, hpKey, kCid);
  }
};

std::array<std::uint8_t, 12> nonceFor(const Keys& k, std::uint64_t pn) {
  auto nonce = k.iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= std::uint8_t(pn >> (8 * i));
  return nonce;
}

// A short-header packet with a `pnLength`-byte packet number, sealed.
std::vector<std::uint8_t> sealedPacket(const Keys& k, std::uint64_t pn, std::size_t pnLength,
                                       const std::vector<std::uint8_t>& payload,
                                       bool keyPhase = false) {
  std::size_t header = 1 + kCid + pnLength;
  std::vector<std::uint8_t> p(header + payload.size() + kTag);
  p[0] = std::uint8_t(0x40 | (keyPhase ? 0x04 : 0) | (pnLength - 1));
  for (std::size_t i = 0; i < kCid; ++i) p[1 + i] = std::uint8_t(0xc0 + i);
  for (std::size_t i = 0; i < pnLength; ++i)
    p[1 + kCid + i] = std::uint8_t(pn >> (8 * (pnLength - 1 - i)));
  std::memcpy(p.data() + header, payload.data(), payload.size());
  SealJob job;
  job.headerLength = std::uint32_t(header);
  job.payloadLength = std::uint32_t(payload.size());
  job.sampleOffset = std::uint32_t(1 + kCid + 4);
  auto nonce = nonceFor(k, pn);
  std::memcpy(job.nonce.data(), nonce.data(), nonce.size());
  job.nonceLength = std::uint32_t(nonce.size());
  job.aead = k.aead;
  job.aeadContext = k.aeadCtx;
  job.hp = k.hp;
  job.hpContext = k.hpCtx;
  Sealer::seal(p.data(), job);
  return p;
}

std::vector<std::uint8_t> payloadOf(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 31 + 7);
  return v;
}

}  // namespace

TEST(PacketProtectionTest, SealedPacketsOpenToTheirPayloadAndNonce) {
  Keys k(1);
  auto opener = k.opener();
  ASSERT_TRUE(opener);
  for (std::size_t pnLength : {1u, 2u, 4u}) {
    for (std::uint64_t pn : {0u, 1u, 100u}) {
      auto payload = payloadOf(1200);
      auto packet = sealedPacket(k, pn, pnLength, payload);
      // Protected: neither the payload nor the packet number shows.
      EXPECT_NE(std::memcmp(packet.data() + 1 + kCid + pnLength, payload.data(), 32), 0);
      std::vector<std::uint8_t> plain(packet.size());
      OpenResult r;
      ASSERT_TRUE(opener->open(packet, plain.data(), r)) << pnLength << " " << pn;
      ASSERT_EQ(r.plaintextLength, payload.size());
      EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.begin() + long(payload.size())),
                payload);
      auto nonce = nonceFor(k, pn);
      EXPECT_EQ(std::memcmp(r.nonce.data(), nonce.data(), nonce.size()), 0);
    }
  }
}

TEST(PacketProtectionTest, PacketNumbersDecodeAcrossTheTruncationWindow) {
  Keys k(2);
  auto opener = k.opener();
  // One-byte packet numbers: 250 .. 260 wrap the 256 window.
  for (std::uint64_t pn = 250; pn <= 260; ++pn) {
    auto packet = sealedPacket(k, pn, 1, payloadOf(64));
    std::vector<std::uint8_t> plain(packet.size());
    OpenResult r;
    ASSERT_TRUE(opener->open(packet, plain.data(), r)) << pn;
    auto nonce = nonceFor(k, pn);
    EXPECT_EQ(std::memcmp(r.nonce.data(), nonce.data(), nonce.size()), 0) << pn;
  }
}

TEST(PacketProtectionTest, WhatCannotBeOpenedIsLeftExactlyAsItCame) {
  Keys k(3), other(4);
  auto payload = payloadOf(300);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
  };
  auto flipped = [&](std::size_t at) {
    auto p = sealedPacket(k, 5, 2, payload);
    p[at] ^= 0x01;
    return p;
  };
  auto good = sealedPacket(k, 5, 2, payload);
  std::vector<Case> cases = {
      {"payload byte altered", flipped(1 + kCid + 2 + 10)},
      {"tag altered", flipped(good.size() - 1)},
      {"connection id altered", flipped(3)},
      {"sealed with other keys", sealedPacket(other, 5, 2, payload)},
      {"next key phase", sealedPacket(k, 5, 2, payload, true)},
      {"too short for a sample", std::vector<std::uint8_t>(good.begin(), good.begin() + 30)},
      {"long header",
       [&] {
         auto p = good;
         p[0] |= 0x80;
         return p;
       }()},
  };
  for (auto& c : cases) {
    auto opener = k.opener();
    auto before = c.packet;
    std::vector<std::uint8_t> plain(c.packet.size() + 64);
    OpenResult r;
    EXPECT_FALSE(opener->open(c.packet, plain.data(), r)) << c.name;
    EXPECT_FALSE(r.opened) << c.name;
    EXPECT_EQ(c.packet, before) << c.name;
  }
}

TEST(PacketProtectionTest, ChaChaKeysAreLeftToTheConnection) {
  Keys k(5);
  ngtcp2_crypto_aead chacha{};
  chacha.native_handle = reinterpret_cast<void*>(std::intptr_t(GNUTLS_CIPHER_CHACHA20_POLY1305));
  chacha.max_overhead = kTag;
  ngtcp2_crypto_cipher hp{};
  hp.native_handle = reinterpret_cast<void*>(std::intptr_t(GNUTLS_CIPHER_CHACHA20_32));
  std::array<std::uint8_t, 32> key{};
  EXPECT_EQ(OpenKeys::create(chacha, hp, key, k.iv, key, kCid), nullptr);
}
