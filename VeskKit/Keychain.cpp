#include <VeskKit/Keychain.hpp>

namespace vesk {

Keychain::~Keychain() = default;

}  // namespace vesk
