#pragma once

// The datagrams of local discovery. Free of any I/O so that the decoder can be
// fuzzed on its own.

#include <PeerNet/Keys.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace peernet::detail {

constexpr std::size_t kMaxAnnouncementSize = 512;
constexpr std::size_t kMaxAnnouncedAddresses = 16;

struct AnnouncedAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  bool operator==(const AnnouncedAddress&) const = default;
};

// "Here I am" (announce, with the sender's addresses) or "where is target?"
// (query). Signed by the sender's key; the timestamp (wall clock,
// milliseconds) lets receivers drop stale and replayed datagrams.
struct Announcement {
  enum class Type : std::uint8_t { announce = 1, query = 2 };
  Type type = Type::announce;
  PublicKey sender;
  std::uint64_t timestampMs = 0;
  std::vector<AnnouncedAddress> addresses;
  std::optional<PublicKey> target;
};

// Layout: "PNd1", type (1), sender key (32), timestamp (8, big-endian), then
// for an announcement a count (1) and per address family 4 or 6 (1), the
// address (4 or 16) and port (2, big-endian); for a query the target key (32);
// last the Ed25519 signature (64) of everything before it.
// Throws std::invalid_argument for more than kMaxAnnouncedAddresses addresses
// or a query without target.
std::vector<std::uint8_t> encodeAnnouncement(const Announcement& a, const SecretKey& key);

// nullopt for anything malformed, oversized, or not signed by its sender.
std::optional<Announcement> decodeAnnouncement(std::span<const std::uint8_t> data);

}  // namespace peernet::detail
