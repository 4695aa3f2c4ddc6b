#pragma once

#include <PeerNet/detail/AddressRecord.hpp>
#include <ostream>

namespace peernet::detail {

// For test failures: the record's addresses, not its bytes.
inline void PrintTo(const AddressRecord& r, std::ostream* os) {
  *os << "{direct:";
  for (auto& e : r.direct) *os << " " << e;
  *os << "; relayed:";
  for (auto& e : r.relayed) *os << " " << e;
  *os << "; server: " << r.turnServer << "}";
}

}  // namespace peernet::detail
