/*
 * Maps a refusal's kind to a string literal, so what() allocates nothing and its pointer never
 * dangles.
 */
#include <VeskKit/PairingRefusal.hpp>

namespace vesk {

const char* PairingRefusal::what() const noexcept {
  switch (kind_) {
    case Kind::noOffer:
      return "noOffer";
    case Kind::expired:
      return "expired";
    case Kind::wrongSecret:
      return "wrongSecret";
    case Kind::rateLimited:
      return "rateLimited";
  }
  return "noOffer";
}

}  // namespace vesk
