/*
 * Builds the in-memory certificate and credentials this node shows in its TLS sessions, and reads
 * the key out of the certificate a peer shows. The TlsIdentity constructor makes the credentials
 * and the parsed priorities once, and sessions then borrow both. The priority string, the
 * certificate and peerKey() all assume Ed25519, so a change of key type has to reach all three.
 */
#include <gnutls/x509.h>

#include <PeerNet/detail/Tls.hpp>
#include <array>
#include <ctime>
#include <stdexcept>

namespace peernet::detail {

namespace {
// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// Nothing is copied: the bytes have to outlive every use of the datum. The cast is there because
// gnutls_datum_t has no const pointer.
gnutls_datum_t datum(const std::uint8_t* data, std::size_t size) {
  return gnutls_datum_t{const_cast<unsigned char*>(data), static_cast<unsigned>(size)};
}
}  // namespace

TlsIdentity::TlsIdentity(const SecretKey& key) {
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Runs on the normal and on the failing path, so each handle starts null and is freed only if it
  // was created.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (pub) gnutls_pubkey_deinit(pub);
    if (priv) gnutls_privkey_deinit(priv);
  };
  try {
    check(gnutls_priority_init(&priority_, tlsPriority(), nullptr), "priority");
    check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    check(gnutls_privkey_init(&priv), "private key");
    auto x = datum(key.publicKey().bytes().data(), 32);
    auto k = datum(key.bytes().data(), 32);
    // An Ed25519 public key is one 32-byte value, hence no y coordinate.
    check(gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
          "import key");
    check(gnutls_pubkey_init(&pub), "public key");
    check(gnutls_pubkey_import_privkey(pub, priv, 0, 0), "derive public key");

    check(gnutls_x509_crt_init(&crt), "certificate");
    check(gnutls_x509_crt_set_version(crt, 3), "certificate version");
    std::array<std::uint8_t, 8> serial{};
    auto seed = key.publicKey().bytes();
    std::copy_n(seed.begin(), serial.size(), serial.begin());
    serial[0] &= 0x7f;  // a positive serial number
    check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
    std::time_t now = std::time(nullptr);
    // Starting a day back keeps the certificate valid for a clock up to 24 hours behind ours.
    check(gnutls_x509_crt_set_activation_time(crt, now - 86400), "activation");
    // The "no well-defined expiration" date: peers judge the key, not dates.
    check(gnutls_x509_crt_set_expiration_time(crt, static_cast<std::time_t>(253402300799)),
          "expiration");
    auto name = key.publicKey().toString();
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                        name.size()),
          "subject");
    check(gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                               name.size()),
          "issuer");
    check(gnutls_x509_crt_set_pubkey(crt, pub), "certificate key");
    // Signing comes after every field is set, because the signature covers them all.
    check(gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA512, 0), "sign certificate");

    gnutls_pcert_st pcert;
    check(gnutls_pcert_import_x509(&pcert, crt, 0), "import certificate");
    // On success the credentials take over both pcert and priv. On failure they stay ours: pcert
    // is freed here, before check() throws, and priv by cleanup().
    int rv = gnutls_certificate_set_key(credentials_, nullptr, 0, &pcert, 1, priv);
    if (rv < 0) gnutls_pcert_deinit(&pcert);
    check(rv, "set key");
    priv = nullptr;  // owned by the credentials now
    cleanup();
  } catch (...) {
    cleanup();
    // The destructor does not run for an object whose constructor threw, so the members are freed
    // here.
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (priority_) gnutls_priority_deinit(priority_);
    throw;
  }
}

// Sessions only refer to the credentials, so they must be gone before this runs.
TlsIdentity::~TlsIdentity() {
  gnutls_certificate_free_credentials(credentials_);
  gnutls_priority_deinit(priority_);
}

const char* tlsPriority() {
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
         "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:"
         "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";
}

std::optional<PublicKey> peerKey(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return {};
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) return {};
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return {};
  std::optional<PublicKey> result;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32)
        result = PublicKey::fromBytes(std::span<const std::uint8_t>(x.data, x.size));
      // GnuTLS allocated both values for us, whether or not the key was accepted.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace peernet::detail
