/*
 * Fills a span from getrandom, looping until it is full or an error is thrown.
 */
#include <sys/random.h>

#include <VeskKit/SecureRandom.hpp>
#include <cerrno>
#include <system_error>

namespace vesk {

void fillSecureRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A short read of 256 out of 1000 bytes leaves 744 for the next call.
    filled += std::size_t(n);
  }
}

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  fillSecureRandom(out);
  return out;
}

}  // namespace vesk
