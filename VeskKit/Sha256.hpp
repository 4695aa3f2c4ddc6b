#pragma once

#include <VeskKit/Bytes.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// Incremental SHA-256 (OpenSSL's implementation, which uses the CPU's SHA
// instructions where there are any).
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  // Ends this state; a further update or finalize is a programming error.
  Digest finalize();
  // finalize() as 64 lower-case hexadecimal digits.
  std::string finalizeHex();

  static Digest digest(ByteView bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vesk
