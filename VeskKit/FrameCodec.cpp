/*
 * Converts control messages to length-prefixed JSON frames and payloads back to messages. Both
 * directions report failures of size or syntax as VeskError, which the node's read loop turns into
 * an error event.
 */
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/JsonDecoding.hpp>
#include <VeskKit/VeskError.hpp>
#include <cstring>

namespace vesk {

Bytes FrameCodec::encode(const ControlMessage& message) const {
  const std::string text = message.toJson().dump();
  if (text.size() > static_cast<std::size_t>(maxFrameBytes)) {
    throw VeskError::frameTooLarge(static_cast<std::int64_t>(text.size()));
  }
  // The size check above makes this cast lossless.
  const auto length = static_cast<std::uint32_t>(text.size());
  Bytes frame(prefixBytes + text.size());
  // High byte first, as FrameBuffer reads it: a length of 258 becomes 0, 0, 1, 2.
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  if (!text.empty()) std::memcpy(frame.data() + prefixBytes, text.data(), text.size());
  return frame;
}

ControlMessage FrameCodec::decode(ByteView payload) const {
  try {
    return ControlMessage::fromJson(nlohmann::json::parse(payload.begin(), payload.end()));
  } catch (const nlohmann::json::exception& error) {
    throw VeskError::malformedFrame(error.what());
  } catch (const JsonDecodingError& error) {
    throw VeskError::malformedFrame(error.what());
  }
}

}  // namespace vesk
