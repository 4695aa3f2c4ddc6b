#pragma once

#include <VeskKit/PathKind.hpp>
#include <cstdint>
#include <string>

namespace vesk {

// One network path of a connection, for display.
struct PathReport {
  PathKind kind = PathKind::unknown;
  std::string remote;  // the remote address as the endpoint renders it
  std::uint64_t rttMs = 0;
  bool isSelected = false;

  bool operator==(const PathReport&) const = default;
};

}  // namespace vesk
