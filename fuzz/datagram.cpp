// Feeds arbitrary datagrams to what an endpoint does with any datagram before
// a connection takes it: reading its connection ids, answering with a version
// negotiation or a stateless reset, and opening it as a 1-RTT packet of a
// connection whose keys the receiving thread holds. Nothing may crash or read
// out of bounds; a reset is always smaller than the packet that provoked it,
// and opening leaves the packet exactly as it came.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/QuicPackets.hpp>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace peernet::detail;

constexpr std::size_t kTag = 16;

struct Fixture {
  std::shared_ptr<OpenKeys> keys;
  std::array<std::uint8_t, 32> resetSecret{};

  Fixture() {
    ngtcp2_crypto_aead aead{};
    aead.native_handle = reinterpret_cast<void*>(std::intptr_t(GNUTLS_CIPHER_AES_128_GCM));
    aead.max_overhead = kTag;
    ngtcp2_crypto_cipher hp{};
    hp.native_handle = reinterpret_cast<void*>(std::intptr_t(GNUTLS_CIPHER_AES_128_CBC));
    std::array<std::uint8_t, 16> key{}, hpKey{};
    std::array<std::uint8_t, 12> iv{};
    for (std::size_t i = 0; i < key.size(); ++i)
      key[i] = std::uint8_t(i), hpKey[i] = std::uint8_t(3 * i);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = std::uint8_t(7 * i);
    for (std::size_t i = 0; i < resetSecret.size(); ++i) resetSecret[i] = std::uint8_t(5 * i);
    keys = OpenKeys::create(aead, hp, key, iv, hpKey, kCidLength);
    if (!keys) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::span<const std::uint8_t> packet(data, size);

  if (auto ids = decodePacketIds(packet)) {
    // The ids lie within the datagram.
    auto at = reinterpret_cast<std::uintptr_t>(ids->dcid.data()),
         from = reinterpret_cast<std::uintptr_t>(data);
    if (!ids->dcid.empty() && (at < from || at + ids->dcid.size() > from + size)) std::abort();
    if (ids->dcid.size() + ids->scid.size() > size) std::abort();
    if (ids->needsVersionNegotiation) {
      auto reply = versionNegotiation(*ids);
      if (!reply.empty() && !(reply[0] & 0x80)) std::abort();  // always a long header
    }
  }

  auto reset = statelessReset(fixture.resetSecret, packet);
  if (!reset.empty() && reset.size() >= size) std::abort();

  // The opener reads the packet in place: a copy of exactly its size shows
  // any read past its end, and any write to it.
  std::vector<std::uint8_t> received(data, data + size);
  std::vector<std::uint8_t> plaintext(size);
  OpenResult result;
  bool opened = fixture.keys->open(received, plaintext.data(), result);
  if (size && std::memcmp(received.data(), data, size) != 0) std::abort();
  if (opened != result.opened) std::abort();
  if (opened && result.plaintextLength + kTag > size) std::abort();
  return 0;
}
