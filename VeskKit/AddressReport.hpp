#pragma once

#include <PeerNet/Endpoint.hpp>
#include <array>
#include <string>
#include <string_view>

namespace vesk {

// One of the node's own addresses, for display: where a peer may reach it
// and how the node learned it.
struct AddressReport {
  // Declared in the order they are shown; raw values "local", "mapped",
  // "reflexive", "relay".
  enum class Kind { local, mapped, reflexive, relay };
  static constexpr std::array<Kind, 4> kinds{Kind::local, Kind::mapped, Kind::reflexive,
                                             Kind::relay};

  Kind kind = Kind::local;
  std::string address;  // socket address text ("1.2.3.4:5", "[::1]:5")
  std::string via;      // the router, STUN or TURN server; empty for local

  bool operator==(const AddressReport&) const = default;
};

std::string_view rawValue(AddressReport::Kind kind);

AddressReport addressReport(const peernet::LocalAddress& address);

}  // namespace vesk
