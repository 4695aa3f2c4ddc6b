/*
 * Wraps libsodium's Ed25519 functions behind key types whose factories refuse bad input. Text goes
 * through parse() to PublicKey::fromBytes(), which derived public keys pass as well; a SecretKey
 * starts from a seed, random or given, in SecretKey::fromBytes(). Both factories initialise
 * libsodium before using it, and sign() relies on that.
 */
#include <sodium.h>

#include <PeerNet/Keys.hpp>
#include <stdexcept>

namespace peernet {

namespace {
void ensureSodium() {
  // A function-local static runs sodium_init() once, even when several threads arrive together; a
  // failure is remembered and throws on each later call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not the canonical form
}
}  // namespace

std::optional<PublicKey> PublicKey::fromBytes(std::span<const std::uint8_t> bytes) {
  ensureSodium();
  if (bytes.size() != 32) return std::nullopt;
  Bytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return PublicKey(key);
}

std::optional<PublicKey> PublicKey::parse(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Bytes key;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The pair "a7" gives 10 << 4 | 7 = 167.
    key[i] = std::uint8_t(hi << 4 | lo);
  }
  return fromBytes(key);
}

std::string PublicKey::toString() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

bool PublicKey::verify(std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature) const {
  ensureSodium();
  // The verify call takes no signature length, so a shorter span would be read past its end.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     bytes_.data()) == 0;
}

SecretKey SecretKey::generate() {
  ensureSodium();
  Bytes seed;
  randombytes_buf(seed.data(), seed.size());
  // Dereferenced without a test, as a 32-byte seed yields a key.
  auto key = *fromBytes(seed);
  // The key holds its own copy of the seed. sodium_memzero is not optimised away, as a plain
  // memset before return could be.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::optional<SecretKey> SecretKey::fromBytes(std::span<const std::uint8_t> bytes) {
  ensureSodium();
  if (bytes.size() != 32) return std::nullopt;
  Bytes seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  PublicKey::Bytes pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  auto pub = PublicKey::fromBytes(pk);
  if (!pub) return std::nullopt;  // cannot happen for a derived key
  return SecretKey(seed, *pub, sk);
}

// Each copy of a key wipes its own arrays.
SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

SecretKey::Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

}  // namespace peernet
