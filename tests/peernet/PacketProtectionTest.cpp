// Sealing on the worker and opening on the receiving thread must agree with
// each other byte for byte, refuse anything altered, and leave a packet they
// cannot open exactly as it came.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/Receiver.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "peernet/LaneIdle.hpp"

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

// The job for one packet `at` its batch, with the keys ngtcp2 would use.
SealJob jobFor(const Keys& k, std::uint64_t pn, std::size_t at, std::size_t header,
               std::size_t payload) {
  SealJob job;
  job.packet = std::uint32_t(at);
  job.headerLength = std::uint32_t(header);
  job.payloadLength = std::uint32_t(payload);
  job.sampleOffset = std::uint32_t(1 + kCid + 4);
  auto nonce = nonceFor(k, pn);
  std::memcpy(job.nonce.data(), nonce.data(), nonce.size());
  job.nonceLength = std::uint32_t(nonce.size());
  job.aead = k.aead;
  job.aeadContext = k.aeadCtx;
  job.hp = k.hp;
  job.hpContext = k.hpCtx;
  return job;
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
  Sealer::seal(p.data(), jobFor(k, pn, 0, header, payload.size()));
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

// Both workers seal, the second with its own copy of the keys, each putting
// in the stream bytes its jobs point at; the socket still gets the batches
// in the order they came, and every packet opens to what the strand meant.
TEST(PacketProtectionTest, BothWorkersSealInTurnAndTheSocketKeepsTheOrder) {
  Keys k(9);
  auto opener = k.opener();
  auto copy = SealKeys::create(k.aead, k.hp, k.key, k.iv.size(), k.hpKey);
  ASSERT_TRUE(opener && copy);
  copy->copyOf = k.aeadCtx.native_handle;

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;  // the first batch's send waits until every batch is in
  std::vector<std::vector<std::uint8_t>> sent;
  Worker first, second;
  Sealer sealer(first, second,
                [&](const asio::ip::udp::endpoint&, const std::uint8_t* data, std::size_t size,
                    std::size_t, Relay*) {
                  std::unique_lock lock(mutex);
                  changed.wait(lock, [&] { return !hold; });
                  sent.emplace_back(data, data + size);
                });

  constexpr std::size_t kBatches = 12, kPackets = 3, kFrame = 24, kData = 1000;
  constexpr std::size_t kHeader = 1 + kCid + 2, kPacket = kHeader + kFrame + kData + kTag;
  std::vector<std::uint8_t> stream(kBatches * kPackets * kData);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = std::uint8_t(i * 7 + i / 251);
  auto lane = std::make_shared<SealLane>(kPackets * kPacket);
  auto payloadOfPacket = [&](std::uint64_t pn) {
    std::vector<std::uint8_t> payload(kFrame + kData, std::uint8_t(pn));
    std::memcpy(payload.data() + kFrame, stream.data() + pn * kData, kData);
    return payload;
  };
  for (std::size_t b = 0; b < kBatches; ++b) {
    SealBatch batch;
    batch.buffer = lane->take(true);
    batch.size = kPackets * kPacket;
    batch.segment = kPacket;
    batch.lane = lane;
    batch.keys = copy;
    for (std::size_t i = 0; i < kPackets; ++i) {
      std::uint64_t pn = b * kPackets + i;
      auto* packet = batch.buffer.data() + i * kPacket;
      packet[0] = 0x41;
      for (std::size_t c = 0; c < kCid; ++c) packet[1 + c] = std::uint8_t(0xc0 + c);
      packet[1 + kCid] = std::uint8_t(pn >> 8);
      packet[2 + kCid] = std::uint8_t(pn);
      std::memset(packet + kHeader, int(pn), kFrame);
      std::memset(packet + kHeader + kFrame, 0, kData);  // the placeholders
      auto job = jobFor(k, pn, i * kPacket, kHeader, kFrame + kData);
      // The stream bytes in two pieces, the way they span two chunks.
      job.dataAt = kHeader + kFrame;
      job.dataLength = kData;
      job.sourceCount = 2;
      job.sources = {stream.data() + pn * kData, stream.data() + pn * kData + 300};
      job.sourceLengths = {300, kData - 300};
      batch.jobs.push_back(job);
    }
    sealer.submit(std::move(batch));
  }
  {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  peernet::test::waitIdle(*lane);

  ASSERT_EQ(sent.size(), kBatches);
  for (std::size_t b = 0; b < kBatches; ++b)
    for (std::size_t i = 0; i < kPackets; ++i) {
      std::uint64_t pn = b * kPackets + i;
      std::span<const std::uint8_t> packet(sent[b].data() + i * kPacket, kPacket);
      std::vector<std::uint8_t> plain(kPacket);
      OpenResult r;
      ASSERT_TRUE(opener->open(packet, plain.data(), r)) << "batch " << b << " packet " << i;
      plain.resize(r.plaintextLength);
      EXPECT_EQ(plain, payloadOfPacket(pn)) << "batch " << b << " packet " << i;
    }
}

// Each lane has cipher contexts of its own, so lanes may open at once; the
// packet numbers they decode against are shared, and a lane that lags
// behind the others must still decode its own packets right.
TEST(PacketProtectionTest, LanesOpenAtOnceEachToItsOwnPackets) {
  Keys k(6);
  auto opener = k.opener();
  ASSERT_TRUE(opener);
  constexpr std::size_t perLane = 400;
  std::array<std::vector<std::vector<std::uint8_t>>, OpenKeys::kLanes> packets;
  for (std::size_t lane = 0; lane < OpenKeys::kLanes; ++lane)
    for (std::size_t i = 0; i < perLane; ++i) {
      std::uint64_t pn = i * OpenKeys::kLanes + lane;
      auto payload = payloadOf(100 + pn % 200);
      payload[0] = std::uint8_t(pn);
      payload[1] = std::uint8_t(pn >> 8);
      packets[lane].push_back(sealedPacket(k, pn, 2, payload));
    }
  std::array<std::size_t, OpenKeys::kLanes> wrong{};
  std::vector<std::thread> threads;
  for (std::size_t lane = 0; lane < OpenKeys::kLanes; ++lane)
    threads.emplace_back([&, lane] {
      for (std::size_t i = 0; i < perLane; ++i) {
        std::uint64_t pn = i * OpenKeys::kLanes + lane;
        auto& packet = packets[lane][i];
        std::vector<std::uint8_t> plain(packet.size());
        OpenResult r;
        auto nonce = nonceFor(k, pn);
        if (!opener->open(packet, plain.data(), r, lane) || r.plaintextLength != 100 + pn % 200 ||
            plain[0] != std::uint8_t(pn) || plain[1] != std::uint8_t(pn >> 8) ||
            std::memcmp(r.nonce.data(), nonce.data(), nonce.size()) != 0)
          ++wrong[lane];
      }
    });
  for (auto& t : threads) t.join();
  for (std::size_t lane = 0; lane < OpenKeys::kLanes; ++lane) EXPECT_EQ(wrong[lane], 0u) << lane;
  std::vector<std::uint8_t> plain(packets[0][0].size());
  OpenResult r;
  EXPECT_FALSE(opener->open(packets[0][0], plain.data(), r, OpenKeys::kLanes));
}

// The receiving thread with helpers: a batch is split among them, and every
// packet of the connection it holds keys for comes out opened, in its own
// slot, whichever lane opened it; packets sealed with other keys stay sealed.
TEST(PacketProtectionTest, TheReceivingThreadAndItsHelpersOpenEveryPacket) {
  Keys k(7), stranger(8);
  auto bound = [](sockaddr_in& a) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return fd;
  };
  sockaddr_in at{}, from{};
  int rx = bound(at), tx = bound(from);

  // Ours carry 1000 bytes with their packet number in them, the stranger's 900.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t seen = 0, opened = 0, leftSealed = 0, bad = 0;
  Receiver* self = nullptr;
  Receiver receiver(kCid, [&](std::unique_ptr<RxBatch> batch) {
    {
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < batch->datagrams.size(); ++i) {
        auto& d = batch->datagrams[i];
        ++seen;
        bool ours = d.length == 1 + kCid + 2 + 1000 + kTag;
        if (d.opened < 0) {
          ++(ours ? bad : leftSealed);
          continue;
        }
        auto& r = batch->results.at(std::size_t(d.opened));
        const std::uint8_t* plain = batch->plaintext.data() + d.offset;
        std::uint64_t pn = plain[0] | std::uint64_t(plain[1]) << 8;
        auto nonce = nonceFor(k, pn);
        bool right = ours && std::size_t(d.opened) == i && r.opened && r.plaintextLength == 1000 &&
                     plain[999] == std::uint8_t(pn * 7) &&
                     std::memcmp(r.nonce.data(), nonce.data(), nonce.size()) == 0;
        ++(right ? opened : bad);
      }
      changed.notify_all();
    }
    self->giveBack(std::move(batch));
  });
  self = &receiver;
  auto keys = std::make_shared<OpenKeyMap>();
  std::string cid;
  for (std::size_t i = 0; i < kCid; ++i) cid.push_back(char(0xc0 + i));
  keys->emplace(cid, k.opener());
  receiver.setKeys(keys);

  // Rounds of 60 (a read takes up to 64), every tenth from the stranger,
  // under the same connection id. The first round waits in the socket
  // before the receiver starts, so that one read takes it whole and splits
  // it among all lanes; later ones come as the receiver reads.
  constexpr std::size_t rounds = 10, round = 60;
  std::size_t ours = 0, theirs = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < round; ++i) {
      std::vector<std::uint8_t> p;
      if (i % 10 == 9) {
        p = sealedPacket(stranger, theirs++, 2, payloadOf(900));
      } else {
        std::uint64_t pn = ours++;
        auto payload = payloadOf(1000);
        payload[0] = std::uint8_t(pn);
        payload[1] = std::uint8_t(pn >> 8);
        payload[999] = std::uint8_t(pn * 7);
        p = sealedPacket(k, pn, 2, payload);
      }
      ASSERT_EQ(::sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
                ssize_t(p.size()));
    }
    if (r == 0) receiver.start(rx, false, OpenKeys::kLanes - 1);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen >= (r + 1) * round; });
  }
  receiver.stop();
  ::close(rx);
  ::close(tx);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, rounds * round);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(opened, ours);
  EXPECT_EQ(leftSealed, theirs);
}
