#pragma once

#include <cstdint>

namespace vesk {

// The control protocol's version, sent in every `hello`.
struct ProtocolVersion {
  static constexpr std::int64_t current = 3;
};

}  // namespace vesk
