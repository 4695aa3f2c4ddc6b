#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <PeerNet/Keys.hpp>
#include <optional>
#include <string>

namespace peernet::detail {

// The node's TLS identity: its Ed25519 key in a self-signed X.509 certificate
// that exists only in memory. Peers look at the key alone, never at names,
// issuers or dates. With it, the priorities every session uses, parsed once:
// a session that parses its own holds a copy of about 8 KiB.
class TlsIdentity {
 public:
  explicit TlsIdentity(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// TLS 1.3 only, AES-128-GCM first, Ed25519 signatures only.
const char* tlsPriority();

// The Ed25519 key of the single certificate the peer presented; nullopt for
// anything else (no certificate, a chain, another key type, an invalid point).
std::optional<PublicKey> peerKey(gnutls_session_t session);

}  // namespace peernet::detail
