#pragma once

#include <cstddef>
#include <cstdint>

namespace peernet::detail {

// Asks for the cache lines of [p, p + n) ahead of their use, so that lines
// another core wrote last are on their way while this one does other work.
inline void prefetchForRead(const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(b + at, 0, 3);
}

// The same for lines about to be written: ownership is taken ahead, so the
// stores do not wait for the core that held them.
inline void prefetchForWrite(void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (std::size_t at = 0; at < n; at += 64) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" ::"m"(b[at]));
#else
    __builtin_prefetch(b + at, 1, 3);
#endif
  }
}

}  // namespace peernet::detail
