/*
 * Converts between bytes and z-base-32 text by passing bits through a small accumulator, with a
 * compile-time reverse table for decoding.
 */
#include <VeskKit/ZBase32.hpp>
#include <array>
#include <cstdint>

namespace vesk::ZBase32 {

namespace {

constexpr std::array<std::int8_t, 256> values = [] {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet, which decode() rejects.
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

}  // namespace

std::string encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    accumulator = accumulator << 8 | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(accumulator >> bits) & 31]);
      accumulator &= (1u << bits) - 1;
    }
  }
  // The last bits are padded with zeros on the right: 0xFF gives 31, then 111 becomes 11100 (28),
  // so "9h".
  if (bits > 0) out.push_back(alphabet[(accumulator << (5 - bits)) & 31]);
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const int value = values[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    accumulator = accumulator << 5 | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // What remains must be zero fill: "9h" leaves 00 and decodes to 0xFF, while "99" leaves 11 and
  // is refused.
  if (accumulator != 0) return std::nullopt;
  return out;
}

}  // namespace vesk::ZBase32
