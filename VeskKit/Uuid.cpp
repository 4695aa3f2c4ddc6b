/*
 * Creates, parses and prints 16-byte identifiers. parse and toString mirror each other: both go
 * byte by byte, two hex digits each, with hyphens at fixed places.
 */
#include <VeskKit/SecureRandom.hpp>
#include <VeskKit/Uuid.hpp>

namespace vesk {

Uuid Uuid::random() {
  Octets octets;
  fillSecureRandom(octets);
  // The high nibble becomes the version, 4: 0xAB turns into 0x4B. The next line sets the top two
  // bits to the variant, 10: 0xFF turns into 0xBF.
  octets[6] = std::uint8_t((octets[6] & 0x0f) | 0x40);
  octets[8] = std::uint8_t((octets[8] & 0x3f) | 0x80);
  return Uuid(octets);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Octets octets{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Each group between hyphens has an even number of digits, so i is at most 34 here and i + 1
    // stays inside the text.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    octets[byte++] = std::uint8_t(hi << 4 | lo);
    i += 2;
  }
  return Uuid(octets);
}

std::string Uuid::toString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < octets_.size(); ++i) {
    // These are byte indexes, not text positions: 4 bytes make the first 8 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[octets_[i] >> 4]);
    out.push_back(digits[octets_[i] & 0x0f]);
  }
  return out;
}

}  // namespace vesk
