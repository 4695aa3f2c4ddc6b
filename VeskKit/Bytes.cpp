/*
 * Writes bytes as hexadecimal text, high half first: 0x3a becomes "3a".
 */
#include <VeskKit/Bytes.hpp>

namespace vesk {

std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace vesk
