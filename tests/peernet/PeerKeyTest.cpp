// What a handshake can name as the peer: the key of its one self-signed
// Ed25519 certificate, and nothing else. Plain TLS 1.3 over a socket pair
// stands in for QUIC, which carries the same handshake messages.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <PeerNet/detail/Tls.hpp>
#include <ctime>
#include <optional>
#include <thread>

using namespace peernet;
using namespace peernet::detail;

namespace {

// Credentials holding a self-signed certificate for a new key of `algorithm`.
gnutls_certificate_credentials_t credentialsFor(gnutls_pk_algorithm_t algorithm, unsigned bits) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, algorithm, bits, 0), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  EXPECT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
  unsigned char serial[] = {1};
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), 0);
  std::time_t now = std::time(nullptr);
  EXPECT_EQ(gnutls_x509_crt_set_activation_time(crt, now - 60), 0);
  EXPECT_EQ(gnutls_x509_crt_set_expiration_time(crt, now + 3600), 0);
  EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "peer", 4), 0);
  EXPECT_EQ(gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "peer", 4),
            0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
  EXPECT_EQ(gnutls_certificate_set_x509_key(credentials, &crt, 1, key), 0);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return credentials;
}

struct Judged {
  bool asked = false;  // the handshake got as far as judging the certificate
  std::optional<PublicKey> key;
};

// A handshake in which the server presents `serverCredentials` and the
// client records what peerKey() makes of the server's certificate.
Judged handshake(gnutls_certificate_credentials_t serverCredentials, const char* priority) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto run = [priority](gnutls_session_t session, int fd) {
    EXPECT_EQ(gnutls_priority_set_direct(session, priority, nullptr), 0);
    gnutls_transport_set_int(session, fd);
    int rv;
    do rv = gnutls_handshake(session);
    while (rv < 0 && !gnutls_error_is_fatal(rv));
    ::shutdown(fd, SHUT_RDWR);  // a failed side must not leave the other waiting
  };
  std::thread server([&] {
    gnutls_session_t session = nullptr;
    EXPECT_EQ(gnutls_init(&session, GNUTLS_SERVER), 0);
    EXPECT_EQ(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, serverCredentials), 0);
    run(session, fds[0]);
    gnutls_deinit(session);
  });
  Judged judged;
  gnutls_certificate_credentials_t none = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&none), 0);
  gnutls_session_t session = nullptr;
  EXPECT_EQ(gnutls_init(&session, GNUTLS_CLIENT), 0);
  EXPECT_EQ(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, none), 0);
  gnutls_session_set_ptr(session, &judged);
  gnutls_session_set_verify_function(session, [](gnutls_session_t s) -> int {
    auto* judged = static_cast<Judged*>(gnutls_session_get_ptr(s));
    judged->asked = true;
    judged->key = peerKey(s);
    return 0;
  });
  run(session, fds[1]);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(none);
  server.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return judged;
}

}  // namespace

TEST(PeerKeyTest, OnlyAnEd25519CertificateNamesThePeer) {
  auto key = SecretKey::generate();
  TlsIdentity identity(key);
  auto ours = handshake(identity.credentials(), tlsPriority());
  ASSERT_TRUE(ours.asked);
  ASSERT_TRUE(ours.key);
  EXPECT_EQ(*ours.key, key.publicKey());

  struct Case {
    const char* name;
    gnutls_pk_algorithm_t algorithm;
    unsigned bits;
  };
  const Case others[] = {
      {"ECDSA P-256", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)},
      {"RSA 2048", GNUTLS_PK_RSA, 2048},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    auto credentials = credentialsFor(c.algorithm, c.bits);
    // A priority that lets such a certificate through, so that only the key
    // check stands in its way.
    auto judged = handshake(credentials, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
    EXPECT_TRUE(judged.asked);
    EXPECT_FALSE(judged.key);
    gnutls_certificate_free_credentials(credentials);
  }
}
