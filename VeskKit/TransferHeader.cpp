/*
 * Packs a transfer id and resume offset into a fixed-size block and unpacks it again, rejecting
 * input that breaks the layout before building a header from it.
 */
#include <VeskKit/TransferHeader.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <cassert>

namespace vesk {

namespace {
constexpr std::size_t offsetAt = 16;
constexpr std::size_t versionAt = 24;
}  // namespace

Bytes TransferHeader::encoded() const {
  assert(resumeOffset >= 0);
  Bytes out;
  out.reserve(byteCount);
  out.insert(out.end(), transferId.octets().begin(), transferId.octets().end());
  const auto offset = static_cast<std::uint64_t>(resumeOffset);
  // Most significant byte first: an offset of 258 is written as six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(offset >> shift));
  }
  out.push_back(currentVersion);
  // 25 bytes are written by now; this adds the 7 reserved zeros.
  out.resize(byteCount, 0);
  return out;
}

TransferHeader TransferHeader::decode(ByteView bytes) {
  // The size is compared first, which keeps the read at versionAt in bounds.
  if (bytes.size() != byteCount || bytes[versionAt] != currentVersion) {
    throw VeskError::malformedFrame("bad transfer header");
  }
  std::uint64_t offset = 0;
  for (std::size_t i = offsetAt; i < offsetAt + 8; ++i) offset = offset << 8 | bytes[i];
  // With the top bit set, the cast below would give a negative offset.
  if (offset >> 63) throw VeskError::malformedFrame("resume offset out of range");
  Uuid::Octets octets;
  std::copy(bytes.begin(), bytes.begin() + octets.size(), octets.begin());
  return {Uuid(octets), static_cast<std::int64_t>(offset)};
}

}  // namespace vesk
