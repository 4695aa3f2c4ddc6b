/*
 * Turns the network layer's description of a local address into a plain value for display, and
 * names its kind as text. The kinds are mapped name by name, so the two enums need not share an
 * order.
 */
#include <VeskKit/AddressReport.hpp>
#include <VeskKit/IrohNode.hpp>

namespace vesk {

std::string_view rawValue(AddressReport::Kind kind) {
  switch (kind) {
    case AddressReport::Kind::local:
      return "local";
    case AddressReport::Kind::mapped:
      return "mapped";
    case AddressReport::Kind::reflexive:
      return "reflexive";
    case AddressReport::Kind::relay:
      return "relay";
  }
  // Reached only for a value outside the enum.
  return "local";
}

AddressReport addressReport(const peernet::LocalAddress& address) {
  AddressReport::Kind kind = AddressReport::Kind::local;
  switch (address.kind) {
    case peernet::LocalAddress::Kind::local:
      kind = AddressReport::Kind::local;
      break;
    case peernet::LocalAddress::Kind::mapped:
      kind = AddressReport::Kind::mapped;
      break;
    case peernet::LocalAddress::Kind::reflexive:
      kind = AddressReport::Kind::reflexive;
      break;
    case peernet::LocalAddress::Kind::relay:
      kind = AddressReport::Kind::relay;
      break;
  }
  // `address` and `via` are both strings, so swapping them would still compile; keep the order of
  // the fields.
  return {kind, socketAddressText(address.address), address.via};
}

}  // namespace vesk
