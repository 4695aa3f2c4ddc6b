#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace peernet::detail {

// Leaves new bytes as they come: a batch buffer zero-filled when it is made
// would cost every connection its full size in resident memory, though an
// idle one writes only a packet or two at its front.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A batch of datagrams as they go to the socket.
using PacketBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Batch buffers lent to the connections of one strand while they write: a
// connection holds one only while it writes, or while its batch waits for
// the socket to have room, so idle connections hold none. Once made, a
// buffer goes from one writer to the next without being allocated again.
// Used on that strand only.
class PacketBufferPool {
 public:
  PacketBufferPool(std::size_t bufferSize, std::size_t keep)
      : bufferSize_(bufferSize), keep_(keep) {}

  PacketBuffer take() {
    ++lent_;
    if (spare_.empty()) return PacketBuffer(bufferSize_);
    auto buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  // Kept for the next writer, up to `keep` of them.
  void give(PacketBuffer buffer) {
    --lent_;
    if (buffer.size() == bufferSize_ && spare_.size() < keep_) spare_.push_back(std::move(buffer));
  }
  std::size_t spareCount() const { return spare_.size(); }
  std::size_t lentCount() const { return lent_; }

 private:
  std::size_t bufferSize_;
  std::size_t keep_;
  std::vector<PacketBuffer> spare_;
  std::size_t lent_ = 0;
};

}  // namespace peernet::detail
