/*
 * Gives the abstract key store its out-of-line virtual destructor.
 */
#include <VeskKit/IdentityStore.hpp>

namespace vesk {

IdentityStore::~IdentityStore() = default;

}  // namespace vesk
