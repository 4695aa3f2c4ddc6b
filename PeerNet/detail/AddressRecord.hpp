#pragma once

// What a node publishes under its key on the Mainline DHT: where it may be
// reached, nothing more. Free of any I/O so that the decoder can be fuzzed
// on its own.

#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/DhtNode.hpp>
#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peernet::detail {

// A stored DHT item holds at most 1000 bytes; the counts keep well inside.
constexpr std::size_t kMaxRecordSize = 1000;
constexpr std::size_t kMaxRecordDirect = 8;
constexpr std::size_t kMaxRecordRelayed = 2;
constexpr std::size_t kMaxRecordServerText = 255;
// Mixed into the item's location, so that our items live apart from any
// other use of the same key.
constexpr std::string_view kAddressRecordSalt = "vesk/addr/1";

struct AddressRecord {
  // Interface addresses, router mappings and reflexive addresses.
  std::vector<asio::ip::udp::endpoint> direct;
  // Our allocations on TURN servers.
  std::vector<asio::ip::udp::endpoint> relayed;
  // The TURN server of the first relayed address ("host:port"), for display.
  std::string turnServer;
  bool operator==(const AddressRecord&) const = default;
};

// What a record may hold: a port and a specified address; a server text
// of up to kMaxRecordServerText printable characters, no spaces.
bool recordableAddress(const asio::ip::udp::endpoint& ep);
bool recordableServerText(std::string_view text);

// The bencoded value: {"d": [compact], "r": [compact], "s": text, "v": 1},
// compact being 4 or 16 address bytes and the port, big-endian. Throws
// std::invalid_argument for more than the counts allow, an unspecified
// address, port 0 or a server text that is too long or not printable.
std::string encodeAddressRecord(const AddressRecord& record);

// nullopt for anything that is not exactly what encodeAddressRecord makes:
// another version, unknown keys, wrong types, too many addresses, compact
// forms of the wrong length, non-canonical bencoding, over kMaxRecordSize.
std::optional<AddressRecord> decodeAddressRecord(std::string_view bencoded);

// An item as the DHT returned it, decoded only if its signature is `node`'s
// over the item's salt, sequence number and value, and the salt is ours.
std::optional<AddressRecord> openAddressItem(const NodeId& node, const SignedItem& item);

// What the signature of a mutable item covers: the salt (when there is
// one), the sequence number and the bencoded value, themselves bencoded.
std::string signedPart(std::string_view salt, std::int64_t seq, std::string_view value);

}  // namespace peernet::detail
