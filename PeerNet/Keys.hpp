#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace peernet {

// An Ed25519 public key: a node's address. Text form: 64 lower-case
// hexadecimal characters; nothing else parses, nor a key that is not a valid
// curve point.
class PublicKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  static std::optional<PublicKey> fromBytes(std::span<const std::uint8_t> bytes);
  static std::optional<PublicKey> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;
  // The first `n` characters of the text form, for logs.
  std::string shortString(std::size_t n = 12) const { return toString().substr(0, n); }

  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  auto operator<=>(const PublicKey&) const = default;

 private:
  explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}
  Bytes bytes_{};
};

using NodeId = PublicKey;

// An Ed25519 secret key (its 32-byte seed). Never printed.
class SecretKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  using Signature = std::array<std::uint8_t, 64>;

  static SecretKey generate();
  // Any 32 bytes are a valid seed; other lengths give nullopt.
  static std::optional<SecretKey> fromBytes(std::span<const std::uint8_t> bytes);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const Bytes& bytes() const { return seed_; }
  const PublicKey& publicKey() const { return public_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SecretKey(const Bytes& seed, const PublicKey& pub, const std::array<std::uint8_t, 64>& expanded)
      : seed_(seed), public_(pub), expanded_(expanded) {}
  Bytes seed_;
  PublicKey public_;
  std::array<std::uint8_t, 64> expanded_;
};

}  // namespace peernet

template <>
struct std::hash<peernet::PublicKey> {
  std::size_t operator()(const peernet::PublicKey& key) const noexcept {
    std::size_t h;
    static_assert(sizeof h <= 32);
    std::memcpy(&h, key.bytes().data(), sizeof h);
    return h;
  }
};
