/*
 * Reads connection ids from a raw datagram and builds two replies that need no connection. The ids
 * from decodePacketIds feed versionNegotiation, while statelessReset reads the packet itself. Each
 * reports failure by an empty result, and sending is left to the caller.
 */
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <PeerNet/detail/QuicPackets.hpp>
#include <algorithm>

namespace peernet::detail {

std::optional<PacketIds> decodePacketIds(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength);
  // An unsupported version still leaves the ids filled in, and the reply needs them, so this is no
  // failure.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketIds ids;
  ids.dcid = std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  ids.longHeader = packet[0] & 0x80;
  ids.needsVersionNegotiation = rv == NGTCP2_ERR_VERSION_NEGOTIATION;
  if (vc.scid) ids.scid.assign(vc.scid, vc.scid + vc.scidlen);
  ids.version = vc.version;
  return ids;
}

std::vector<std::uint8_t> statelessReset(const std::array<std::uint8_t, 32>& secret,
                                         std::span<const std::uint8_t> packet) {
  // Always smaller than the packet that provoked it, so two endpoints can
  // never keep resetting each other.
  if (packet.size() < 1 + kCidLength + 24) return {};
  ngtcp2_cid cid;
  // A short header carries no id length: the id follows the first byte, at the fixed length.
  ngtcp2_cid_init(&cid, packet.data() + 1, kCidLength);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0)
    return {};
  // The shortest accepted packet, 43 bytes, gives 42: 26 random, then the 16-byte token. From 65
  // bytes on, the reply stays at 64.
  std::size_t size = std::min<std::size_t>(packet.size() - 1, 64);
  std::vector<std::uint8_t> random(size - NGTCP2_STATELESS_RESET_TOKENLEN);
  randombytes_buf(random.data(), random.size());
  std::vector<std::uint8_t> out(size);
  auto n =
      ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, random.data(), random.size());
  if (n <= 0) return {};
  out.resize(std::size_t(n));
  return out;
}

std::vector<std::uint8_t> versionNegotiation(const PacketIds& ids) {
  std::vector<std::uint8_t> out(256);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  randombytes_buf(&unused, 1);
  // The ids swap places, as the reply goes back to the sender. The packet must still be alive,
  // since dcid points into it.
  auto n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused, ids.scid.data(), ids.scid.size(),
      reinterpret_cast<const std::uint8_t*>(ids.dcid.data()), ids.dcid.size(), versions, 1);
  if (n <= 0) return {};
  out.resize(std::size_t(n));
  return out;
}

}  // namespace peernet::detail
