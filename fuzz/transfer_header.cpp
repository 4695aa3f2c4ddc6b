// Decodes arbitrary bytes as a transfer header. Checks: the outcome follows
// the order of the checks (length and version, then offset), and a decoded
// header re-encodes to the input with its reserved bytes zeroed.
#include <VeskKit/TransferHeader.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <cstdlib>

using namespace vesk;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const bool shapeOk = size == TransferHeader::byteCount && data[24] == 1;
  const bool offsetOk = shapeOk && data[16] < 0x80;
  try {
    const TransferHeader header = TransferHeader::decode(input);
    require(offsetOk);
    require(header.resumeOffset >= 0);
    Bytes expected(data, data + size);
    std::fill(expected.begin() + 25, expected.end(), 0);
    require(header.encoded() == expected);
    require(TransferHeader::decode(header.encoded()) == header);
  } catch (const VeskError& error) {
    require(!offsetOk);
    require(error == VeskError::malformedFrame(shapeOk ? "resume offset out of range"
                                                       : "bad transfer header"));
  }
  return 0;
}
