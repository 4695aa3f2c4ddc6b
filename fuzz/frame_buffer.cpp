// Feeds arbitrary bytes through a FrameBuffer in chunks and decodes every
// payload it cuts out. Checks: no payload exceeds the limit, an oversize
// prefix is refused with the declared length, bytes are neither lost nor
// invented, decoding fails only with malformedFrame, and a decoded message
// survives encoding and decoding unchanged.
#include <VeskKit/FrameBuffer.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/VeskError.hpp>
#include <cstdlib>

using namespace vesk;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t prefixAt(ByteView stream, std::size_t at) {
  return std::uint32_t(stream[at]) << 24 | std::uint32_t(stream[at + 1]) << 16 |
         std::uint32_t(stream[at + 2]) << 8 | std::uint32_t(stream[at + 3]);
}

void checkDecoding(const FrameCodec& codec, const Bytes& payload) {
  ControlMessage message = ControlMessage::pairRejected();
  try {
    message = codec.decode(payload);
  } catch (const VeskError& error) {
    require(error.kind() == VeskError::Kind::malformedFrame);
    return;
  }
  Bytes frame;
  try {
    frame = codec.encode(message);
  } catch (const VeskError& error) {
    // Re-encoding can only outgrow the limit through longer escapes.
    require(error.kind() == VeskError::Kind::frameTooLarge);
    return;
  }
  require(codec.decode(ByteView(frame).subspan(FrameCodec::prefixBytes)) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size; the rest is the stream.
  const std::size_t chunk = data[0] % 64 + 1;
  const ByteView stream(data + 1, size - 1);
  FrameCodec codec;
  FrameBuffer buffer;
  std::size_t consumed = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const std::size_t appended = std::min(chunk, stream.size() - at);
    buffer.append(stream.subspan(at, appended));
    while (true) {
      std::optional<Bytes> payload;
      try {
        payload = buffer.nextPayload();
      } catch (const VeskError& error) {
        const std::uint32_t declared = prefixAt(stream, consumed);
        require(error == VeskError::frameTooLarge(declared));
        require(declared > FrameCodec::maxFrameBytes);
        return 0;
      }
      if (!payload) break;
      require(prefixAt(stream, consumed) == payload->size());
      require(payload->size() <= std::size_t(FrameCodec::maxFrameBytes));
      require(std::equal(payload->begin(), payload->end(),
                         stream.begin() + consumed + FrameCodec::prefixBytes));
      consumed += FrameCodec::prefixBytes + payload->size();
      checkDecoding(codec, *payload);
    }
    require(consumed + buffer.pendingByteCount() == at + appended);
  }
  return 0;
}
