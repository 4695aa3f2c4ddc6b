#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Uuid.hpp>
#include <cstddef>
#include <cstdint>

namespace vesk {

// The fixed 32-byte header that opens every transfer stream:
//   bytes 0-15   the transfer id (UUID bytes in text order)
//   bytes 16-23  resumeOffset, unsigned 64-bit big-endian (0 to 2^63-1)
//   byte  24     version, currentVersion
//   bytes 25-31  reserved: written as zero, ignored when read
struct TransferHeader {
  static constexpr std::size_t byteCount = 32;
  static constexpr std::uint8_t currentVersion = 1;

  Uuid transferId;
  // Offset in the file of the first file byte after the header.
  std::int64_t resumeOffset = 0;

  // Precondition: resumeOffset >= 0 (callers validate offsets first).
  Bytes encoded() const;

  // Checks, in order: exactly byteCount bytes and version byte 1, else
  // malformedFrame("bad transfer header"); offset's top bit clear, else
  // malformedFrame("resume offset out of range"). No side effects.
  static TransferHeader decode(ByteView bytes);

  bool operator==(const TransferHeader&) const = default;
};

}  // namespace vesk
