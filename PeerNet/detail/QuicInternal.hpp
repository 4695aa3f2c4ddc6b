#pragma once

// What the files of QuicConnection share. Apart from Quic.hpp, so that the
// endpoint is not compiled against ngtcp2's and GnuTLS's headers.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <sys/socket.h>

#include <PeerNet/detail/Quic.hpp>
#include <algorithm>
#include <cstring>
#include <string>

namespace peernet::detail {

// After kBatchPackets per batch, the strand turns to what else waits for it (acknowledgements read,
// a writer's reservation) before it goes on: with 16 batches, those waited
// long enough for the stream to run dry.
inline constexpr std::size_t kMaxPacketsPerFlush = 4 * kBatchPackets;

inline void randomBytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

inline std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline asio::ip::udp::endpoint toEndpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  ep.resize(addr.addrlen);
  return ep;
}

// Empties the receive buffer; s.rxMutex is held and no reader is copying.
inline void clearBufferedLocked(StreamState& s) {
  s.rx.clear();
  s.rxFrontOffset = 0;
  s.rxTailPublished = 0;
}

// Drops what is buffered (reset, stop), or leaves that to a reader copying.
// On the strand, with s.rxMutex held.
inline void discardLocked(StreamState& s) {
  s.rxTail = nullptr;
  s.rxTailWritten = 0;
  if (s.rxTaking) {
    s.rxDiscard = true;
    return;
  }
  clearBufferedLocked(s);
}

struct QuicConnection::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
  QuicConnection* self = nullptr;
  ngtcp2_path path{};
  sockaddr_storage local{};
  sockaddr_storage remote{};

  void setPath(const asio::ip::udp::endpoint& l, const asio::ip::udp::endpoint& r) {
    std::memcpy(&local, l.data(), l.size());
    std::memcpy(&remote, r.data(), r.size());
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = static_cast<ngtcp2_socklen>(l.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = static_cast<ngtcp2_socklen>(r.size());
  }
};

// The connection whose packets are being written on this thread with sealing
// deferred to the worker: ngtcp2's encrypt and hp_mask callbacks carry no
// user data.
inline thread_local QuicConnection* sealingFor = nullptr;

// The connection writing packets on this thread at all: its 1-RTT packets
// get their stream bytes put in (see fillStreamData) before sealing.
inline thread_local QuicConnection* writingFor = nullptr;

struct SealingScope {
  SealingScope(QuicConnection* writing, bool deferred) {
    writingFor = writing;
    sealingFor = deferred ? writing : nullptr;
  }
  ~SealingScope() { writingFor = sealingFor = nullptr; }
};

// The packet being read on this thread, when the worker opened it already.
struct Opening {
  const OpenResult* result = nullptr;
  const std::uint8_t* plaintext = nullptr;
  bool maskUsed = false;
  bool plaintextUsed = false;
};
inline thread_local Opening* opening = nullptr;

// 1-RTT packets opened on this thread by ngtcp2's own keys, and sealed on it
// where the workers were to seal them: what the fast path missed.
inline thread_local std::uint64_t protectedHere = 0;

struct OpeningScope {
  explicit OpeningScope(Opening* o) { opening = o; }
  ~OpeningScope() { opening = nullptr; }
};

// The C callbacks, forwarding to the connection. Those that take part in
// writing 1-RTT packets (encrypt, hpMask) are with the sending path, in
// QuicSend.cpp; the rest are in QuicCallbacks.cpp.
struct QuicConnection::Callbacks {
  static QuicConnection* self(void* userData) { return static_cast<QuicConnection*>(userData); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);
  static int verify(gnutls_session_t session);
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud);
  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int handshakeCompleted(ngtcp2_conn*, void* ud);
  static int handshakeConfirmed(ngtcp2_conn*, void* ud);
  static int recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* ud, void*);
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                   void*);
  static int streamOpen(ngtcp2_conn* conn, std::int64_t id, void* ud);
  static int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                         std::uint64_t code, void* ud, void*);
  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                         void*);
  static int extendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*);
  static int extendStreams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int dcidStatus(ngtcp2_conn*, int type, std::uint64_t seq, const ngtcp2_cid* cid,
                        const std::uint8_t* token, void* ud);
  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aeadCtx, const std::uint8_t* plaintext,
                     std::size_t plaintextLen, const std::uint8_t* nonce, std::size_t nonceLen,
                     const std::uint8_t* aad, std::size_t aadLen);
  static int hpMask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                    const ngtcp2_crypto_cipher_ctx* hpCtx, const std::uint8_t* sample);
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aeadCtx, const std::uint8_t* ciphertext,
                     std::size_t ciphertextLen, const std::uint8_t* nonce, std::size_t nonceLen,
                     const std::uint8_t* aad, std::size_t aadLen);
  template <typename Derive, typename Copy>
  static bool installKeys(QuicConnection* c, ngtcp2_crypto_level level, const void* secret,
                          std::size_t secretLen, bool copy, Derive derive, Copy keep);
  static int secret(gnutls_session_t session, gnutls_record_encryption_level_t gtlsLevel,
                    const void* rxSecret, const void* txSecret, size_t secretLen);
  static void deleteAead(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* ud);
  static void deleteCipher(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* ud);
  static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
  static int pathValidation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                            ngtcp2_path_validation_result res, void* ud);
  static ngtcp2_callbacks table(bool server);
  static void settings(ngtcp2_settings& s, const QuicConfig& cfg);
  static void params(ngtcp2_transport_params& p, const QuicConfig& cfg);
};

}  // namespace peernet::detail
