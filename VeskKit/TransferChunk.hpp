#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk {

// Sizes and pacing of the data plane.
struct TransferChunk {
  TransferChunk() = delete;

  // Largest read from a local file when sending or hashing; the receiver
  // writes its buffer to disk once it holds this much, and never holds more.
  static constexpr std::int64_t byteCount = 1'048'576;
  // Largest single read from a transfer stream when receiving.
  static constexpr std::int64_t readLimit = 65'536;
  // Least time between two progress reports of a receive while bytes flow.
  static constexpr std::chrono::seconds progressInterval{1};
};

}  // namespace vesk
