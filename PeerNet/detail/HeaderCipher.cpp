/*
 * Makes and frees GnuTLS cipher handles for header protection, carried in ngtcp2's context struct.
 * The caller owns the handle and has to give the context to freeHeaderCipher when done.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <PeerNet/detail/HeaderCipher.hpp>

namespace peernet::detail {

bool makeHeaderCipher(const ngtcp2_crypto_cipher& hp, std::span<const std::uint8_t> hpKey,
                      ngtcp2_crypto_cipher_ctx& out) {
  // The helper's native handle is the GnuTLS algorithm; AES masks are
  // single blocks through a CBC handle.
  auto cipher =
      static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<intptr_t>(hp.native_handle));
  if (cipher != GNUTLS_CIPHER_AES_128_CBC && cipher != GNUTLS_CIPHER_AES_256_CBC) return false;
  if (hpKey.size() != std::size_t(gnutls_cipher_get_key_size(cipher))) return false;
  gnutls_datum_t k{const_cast<unsigned char*>(hpKey.data()), unsigned(hpKey.size())};
  gnutls_cipher_hd_t hd = nullptr;
  if (gnutls_cipher_init(&hd, cipher, &k, nullptr) != 0) return false;
  // Written only on success: after a false return the context holds what it held before.
  out.native_handle = hd;
  return true;
}

void freeHeaderCipher(ngtcp2_crypto_cipher_ctx& ctx) {
  if (ctx.native_handle) gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(ctx.native_handle));
  // Cleared so that a second call on the same context does nothing.
  ctx.native_handle = nullptr;
}

}  // namespace peernet::detail
