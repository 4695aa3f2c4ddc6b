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

}  // namespace peernet::detail
