#pragma once

// What the endpoint reads from a datagram before any connection is involved,
// and its replies to datagrams that no connection will take. Every datagram
// from anyone comes through here first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace peernet::detail {

// The length of every connection id this endpoint issues.
constexpr std::size_t kCidLength = 18;

struct PacketIds {
  std::string_view dcid;  // within the packet
  bool longHeader = false;
  bool needsVersionNegotiation = false;
  std::vector<std::uint8_t> scid;
  std::uint32_t version = 0;
};
std::optional<PacketIds> decodePacketIds(std::span<const std::uint8_t> packet);
// A stateless reset for a short-header packet of an unknown connection, or
// empty when the packet is too short to answer without risk of a loop.
std::vector<std::uint8_t> statelessReset(const std::array<std::uint8_t, 32>& secret,
                                         std::span<const std::uint8_t> packet);
std::vector<std::uint8_t> versionNegotiation(const PacketIds& ids);

}  // namespace peernet::detail
