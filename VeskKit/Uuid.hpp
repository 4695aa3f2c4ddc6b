#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A 16-byte identifier. Text form: upper-case hyphenated 8-4-4-4-12; parsing
// also takes lower case.
class Uuid {
 public:
  using Octets = std::array<std::uint8_t, 16>;

  Uuid() = default;
  explicit Uuid(const Octets& octets) : octets_(octets) {}

  // A random (version 4) UUID from the secure random source.
  static Uuid random();
  static std::optional<Uuid> parse(std::string_view text);

  const Octets& octets() const { return octets_; }
  std::string toString() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  Octets octets_{};
};

}  // namespace vesk

template <>
struct std::hash<vesk::Uuid> {
  std::size_t operator()(const vesk::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.octets()) h = h * 131 + b;
    return h;
  }
};
