#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/ControlMessage.hpp>
#include <cstdint>

namespace vesk {

// Turns control messages into frames and frame payloads back into messages.
// A frame is a 4-byte big-endian payload length followed by the payload, the
// compact JSON text of one message. Stateless; safe to share between threads.
class FrameCodec {
 public:
  // The largest payload allowed (the prefix does not count).
  static constexpr std::int64_t maxFrameBytes = 1'048'576;
  static constexpr std::size_t prefixBytes = 4;

  FrameCodec() = default;

  // The whole frame, built in one allocation of its final size. Throws
  // VeskError::frameTooLarge with the JSON length when the payload would
  // exceed maxFrameBytes; JSON encoder errors pass through unchanged.
  Bytes encode(const ControlMessage& message) const;

  // One message from a payload (without prefix). Throws
  // VeskError::malformedFrame carrying the decoder's error text.
  ControlMessage decode(ByteView payload) const;
};

}  // namespace vesk
