#pragma once

// Header protection cipher contexts of our own, for threads other than the
// strand: ngtcp2's context is not to be shared between threads.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>

namespace peernet::detail {

// A context for the cipher `hp` names (as ngtcp2's GnuTLS helper made it)
// with `hpKey`; false when that cipher is not one this can make (AES only)
// or the key does not fit it.
bool makeHeaderCipher(const ngtcp2_crypto_cipher& hp, std::span<const std::uint8_t> hpKey,
                      ngtcp2_crypto_cipher_ctx& out);
void freeHeaderCipher(ngtcp2_crypto_cipher_ctx& ctx);

}  // namespace peernet::detail
