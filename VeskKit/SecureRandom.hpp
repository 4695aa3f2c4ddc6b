#pragma once

#include <VeskKit/Bytes.hpp>
#include <cstddef>
#include <span>

namespace vesk {

// Bytes from the kernel's cryptographically secure generator (getrandom).
void fillSecureRandom(std::span<std::uint8_t> out);
Bytes secureRandomBytes(std::size_t count);

}  // namespace vesk
