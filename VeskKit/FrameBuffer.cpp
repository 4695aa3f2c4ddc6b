/*
 * Cuts length-prefixed payloads from the front of one growing buffer. nextPayload() only advances
 * start_, and the next append() reclaims the consumed front before adding bytes.
 */
#include <VeskKit/FrameBuffer.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/VeskError.hpp>

namespace vesk {

void FrameBuffer::append(ByteView bytes) {
  if (start_ > 0) {
    if (storage_.capacity() > retainedBytes) {
      // What is left of a large chunk moves to storage of its own size.
      Bytes rest(storage_.begin() + static_cast<std::ptrdiff_t>(start_), storage_.end());
      storage_ = std::move(rest);
    } else {
      storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
    }
    start_ = 0;
  }
  storage_.insert(storage_.end(), bytes.begin(), bytes.end());
}

std::optional<Bytes> FrameBuffer::nextPayload() {
  constexpr std::size_t prefix = FrameCodec::prefixBytes;
  if (pendingByteCount() < prefix) return std::nullopt;
  const std::uint8_t* head = storage_.data() + start_;
  // The prefix is big-endian: bytes 0, 0, 1, 2 give 258.
  const std::uint32_t length = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                               std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
  if (length > FrameCodec::maxFrameBytes) throw VeskError::frameTooLarge(length);
  // The prefix is subtracted from the pending count, which the first test has shown to be no
  // smaller, so this cannot wrap.
  if (pendingByteCount() - prefix < length) return std::nullopt;
  // Copied before the storage is touched, because `head` points into it.
  Bytes payload(head + prefix, head + prefix + length);
  start_ += prefix + length;
  if (start_ == storage_.size()) {
    if (storage_.capacity() > retainedBytes) {
      storage_ = Bytes();
    } else {
      storage_.clear();
    }
    start_ = 0;
  }
  return payload;
}

}  // namespace vesk
