#pragma once

#include <VeskKit/Bytes.hpp>
#include <cstddef>
#include <optional>

namespace vesk {

// Collects the bytes of a control stream as they arrive, in chunks of any
// size, and cuts complete frame payloads out of them. Use: after each chunk
// call append(), then nextPayload() until it returns nullopt.
class FrameBuffer {
 public:
  FrameBuffer() = default;

  void append(ByteView bytes);

  // The next complete payload, or nullopt when more bytes are needed. Throws
  // VeskError::frameTooLarge with the declared length as soon as a prefix
  // declares more than FrameCodec::maxFrameBytes, before any payload byte is
  // needed; the buffer is then left as it was (give up the stream).
  std::optional<Bytes> nextPayload();

  // Bytes received and not yet returned as part of a payload.
  std::size_t pendingByteCount() const { return storage_.size() - start_; }
  // Memory held for them. It grows only with bytes that arrived (a prefix
  // that declares a megabyte reserves nothing), and once a large frame has
  // been cut out it shrinks back, so an idle channel holds little.
  std::size_t heldByteCount() const { return storage_.capacity(); }

  // Storage kept between frames; more is given back once it is not needed.
  static constexpr std::size_t retainedBytes = 64 * 1024;

 private:
  // `pending` is storage_[start_, end): consumed frames are dropped from the
  // front by moving start_, and the space is reclaimed on the next append, so
  // a payload is copied out exactly once and never shifted per frame.
  Bytes storage_;
  std::size_t start_ = 0;
};

}  // namespace vesk
