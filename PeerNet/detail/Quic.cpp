#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/Prefetch.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/StreamFrame.hpp>
#include <PeerNet/detail/Tls.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <utility>

namespace peernet::detail {

namespace {
constexpr std::size_t kBatchPackets = 44;  // 44 x 1452 stays under the 64 KiB GSO limit
// Then the strand turns to what else waits for it (acknowledgements read,
// a writer's reservation) before it goes on: with 16 batches, those waited
// long enough for the stream to run dry.
constexpr std::size_t kMaxPacketsPerFlush = 4 * kBatchPackets;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kSpareChunks = 16;  // per connection, while it has streams
constexpr std::size_t kWriteStep = 1 << 20;
constexpr std::size_t kMaxReason = 512;

void randomBytes(std::uint8_t* dest, std::size_t len) { randombytes_buf(dest, len); }

ngtcp2_cid randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLength;
  randomBytes(cid.data, kCidLength);
  return cid;
}

std::string cidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

asio::ip::udp::endpoint toEndpoint(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  ep.resize(addr.addrlen);
  return ep;
}

CloseInfo closeInfoFrom(const ngtcp2_connection_close_error& ccerr, bool byPeer) {
  CloseInfo info;
  info.byPeer = byPeer;
  info.code = ccerr.error_code;
  if (ccerr.reason && ccerr.reasonlen)
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      info.kind = CloseInfo::Kind::application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      info.kind = CloseInfo::Kind::idleTimeout;
      break;
    default:
      info.kind = CloseInfo::Kind::transport;
      break;
  }
  return info;
}

// Empties the receive buffer; s.rxMutex is held and no reader is copying.
void clearBufferedLocked(StreamState& s) {
  s.rx.clear();
  s.rxFrontOffset = 0;
  s.rxTailPublished = 0;
}

// Drops what is buffered (reset, stop), or leaves that to a reader copying.
// On the strand, with s.rxMutex held.
void discardLocked(StreamState& s) {
  s.rxTail = nullptr;
  s.rxTailWritten = 0;
  if (s.rxTaking) {
    s.rxDiscard = true;
    return;
  }
  clearBufferedLocked(s);
}
}  // namespace

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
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

namespace {
// The connection whose packets are being written on this thread with sealing
// deferred to the worker: ngtcp2's encrypt and hp_mask callbacks carry no
// user data.
thread_local QuicConnection* sealingFor = nullptr;

// The connection writing packets on this thread at all: its 1-RTT packets
// get their stream bytes put in (see fillStreamData) before sealing.
thread_local QuicConnection* writingFor = nullptr;

struct SealingScope {
  SealingScope(QuicConnection* writing, bool deferred) {
    writingFor = writing;
    sealingFor = deferred ? writing : nullptr;
  }
  ~SealingScope() { writingFor = sealingFor = nullptr; }
};

// What ngtcp2 copies as new stream data for the workers' packets: the real
// bytes go in on the worker (SealJob::sources), so the strand never reads
// them. Read-only and always in the cache.
alignas(64) const std::uint8_t kPlaceholder[kMaxUdpPayload] = {};

// The packet being read on this thread, when the worker opened it already.
struct Opening {
  const OpenResult* result = nullptr;
  const std::uint8_t* plaintext = nullptr;
  bool maskUsed = false;
  bool plaintextUsed = false;
};
thread_local Opening* opening = nullptr;

struct OpeningScope {
  explicit OpeningScope(Opening* o) { opening = o; }
  ~OpeningScope() { opening = nullptr; }
};
}  // namespace

// The C callbacks, forwarding to the connection.
struct QuicConnection::Callbacks {
  static QuicConnection* self(void* userData) { return static_cast<QuicConnection*>(userData); }

  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnRef*>(ref->user_data)->self->conn_;
  }

  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnRef*>(ref->user_data)->self;
    return c->verifyPeer(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randomBytes(dest, len);
  }

  static int newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    auto* c = self(ud);
    cid->datalen = len;
    randomBytes(cid->data, len);
    auto& secret = c->host_->resetSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->registerCid(cid->data, cid->datalen);
    return 0;
  }

  static int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = self(ud);
    auto key = cidKey(cid->data, cid->datalen);
    std::erase(c->cids_, key);
    c->host_->removeConnectionId(key);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &proto) != 0 || proto.size == 0) {
      c->failureText_ = "no common ALPN";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::string selected(reinterpret_cast<const char*>(proto.data), proto.size);
    if (c->server_) {
      auto& mine = c->host_->alpns();
      if (std::find(mine.begin(), mine.end(), selected) == mine.end()) {
        c->failureText_ = "no common ALPN";
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    } else if (selected != c->alpn_) {
      c->failureText_ = "peer chose another ALPN";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->alpn_ = selected;
    if (!c->remoteId_) {
      c->failureText_ = "peer proved no key";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The server has now checked the client's certificate and Finished. The
    // client waits for confirmation: its own certificate may still be refused.
    if (c->server_) c->established();
    return 0;
  }

  static int handshakeConfirmed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    if (!c->server_) c->established();
    return 0;
  }

  static int recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = self(ud);
    auto s = c->streamFor(id);
    if (!s) return 0;
    if (len) {
      if (s->rxStopped || s->rxError) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
      } else {
        std::size_t done = 0;
        if (s->rxDirectFilled < s->rxDirect.size()) {
          // A reader waits with its own buffer: fill that, unless bytes are
          // buffered ahead of these.
          std::lock_guard lock(s->rxMutex);
          bool nothingBuffered =
              s->rx.empty() || (s->rx.size() == 1 && s->rxFrontOffset == s->rxTailWritten);
          if (nothingBuffered) {
            done = std::min(len, s->rxDirect.size() - s->rxDirectFilled);
            std::memcpy(s->rxDirect.data() + s->rxDirectFilled, data, done);
            s->rxDirectFilled += done;
          }
        }
        if (done < len) c->appendReceived(*s, data + done, len - done);
      }
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rxFinPending = true;
    // The reader hears of it once the whole received batch is in (flush
    // follows every batch): one wake-up per batch rather than per packet.
    if (!s->rxNotifyPending) {
      s->rxNotifyPending = true;
      c->rxNotify_.push_back(c->streams_.at(id));
    }
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                   void*) {
    auto* c = self(ud);
    auto s = c->streamFor(id);
    if (!s) return 0;
    s->txAcked = std::max(s->txAcked, offset + len);
    // The last chunk stays while it can still take bytes: the send cursor may
    // point into it.
    while (!s->tx.empty() && s->txBase + s->tx.front().size() <= s->txAcked &&
           (s->tx.size() > 1 || s->tx.front().size() == s->tx.front().capacity())) {
      s->txBase += s->tx.front().size();
      c->recycle(std::move(s->tx.front()));
      s->tx.pop_front();
      if (s->txCursorChunk > 0)
        --s->txCursorChunk;
      else
        s->txCursorOffset = 0;  // it sat at the end of the chunk just dropped
    }
    if (s->txAcked >= s->txWakeAt) {
      s->txWakeAt = UINT64_MAX;
      s->txSignal.notify();
    }
    return 0;
  }

  static int streamOpen(ngtcp2_conn* conn, std::int64_t id, void* ud) {
    auto* c = self(ud);
    if (ngtcp2_conn_is_local_stream(conn, id) || !ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<StreamState>(id, c->strand_);
    c->streams_[id] = s;
    c->incoming_.push_back(s);
    c->streamsSignal_.notify();
    return 0;
  }

  static int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                         std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    c->streams_.erase(it);
    if (c->streams_.empty()) {  // an idle connection holds no buffers
      c->spareChunks_.clear();
      c->spareRxChunks_.clear();
    }
    bool hasCode = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    {
      std::lock_guard lock(s->rxMutex);
      publishLocked(*s);
      if (!s->rxFin && !s->rxError)
        s->rxError = Error(Error::Kind::streamReset,
                           "stream reset" + (hasCode ? " with code " + std::to_string(code) : ""));
    }
    if (!(s->finSent && s->txAcked >= s->txWritten) && !s->txError)
      s->txError = Error(Error::Kind::streamReset,
                         "stream reset" + (hasCode ? " with code " + std::to_string(code) : ""));
    if (!s->txError) s->txError = Error(Error::Kind::closed, "stream already finished");
    s->rxSignal.notify();
    s->txSignal.notify();
    if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                         void*) {
    auto s = self(ud)->streamFor(id);
    if (!s) return 0;
    std::lock_guard lock(s->rxMutex);
    publishLocked(*s);
    if (!s->rxError && !s->rxFin)
      s->rxError =
          Error(Error::Kind::streamReset, "stream reset by peer with code " + std::to_string(code));
    discardLocked(*s);
    s->rxSignal.notify();
    return 0;
  }

  static int extendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto* c = self(ud);
    auto s = c->streamFor(id);
    if (!s) return 0;
    s->txBlocked = false;
    c->queueStream(*s);
    return 0;
  }

  static int extendStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
    self(ud)->streamsSignal_.notify();
    return 0;
  }

  // 1-RTT packets written by writePackets are sealed later, on the worker:
  // record what ngtcp2 would have used. Long-header packets seal here.
  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aeadCtx, const std::uint8_t* plaintext,
                     std::size_t plaintextLen, const std::uint8_t* nonce, std::size_t nonceLen,
                     const std::uint8_t* aad, std::size_t aadLen) {
    auto* c = sealingFor;
    bool shortHeader = aadLen > 0 && !(aad[0] & 0x80);
    if (auto* w = writingFor; w && shortHeader && w->sealKeys_ && !w->sealKeys_->copyOf)
      w->sealKeys_->copyOf = aeadCtx->native_handle;  // the keys' first use: the same ones
    if (c && dest == plaintext && shortHeader && nonceLen <= 32 && aad >= c->packetBuffer_.data() &&
        aad + aadLen == dest &&
        dest + plaintextLen + aead->max_overhead <=
            c->packetBuffer_.data() + c->packetBuffer_.size()) {
      SealJob job;
      job.packet = std::uint32_t(aad - c->packetBuffer_.data());
      job.headerLength = std::uint32_t(aadLen);
      job.payloadLength = std::uint32_t(plaintextLen);
      if (!c->fillStreamData(dest, plaintextLen, &job)) return NGTCP2_ERR_CALLBACK_FAILURE;
      job.dataAt += std::uint32_t(aadLen);
      std::memcpy(job.nonce.data(), nonce, nonceLen);
      job.nonceLength = std::uint32_t(nonceLen);
      job.aead = *aead;
      job.aeadContext = *aeadCtx;
      c->pendingJobs_.push_back(job);
      c->hpPending_ = true;
      return 0;
    }
    if (auto* w = writingFor; w && shortHeader) {
      // Sealed here: every stream byte must be in place now. ngtcp2 seals
      // in place.
      if (dest != plaintext || !w->fillStreamData(dest, plaintextLen, nullptr))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return ngtcp2_crypto_encrypt_cb(dest, aead, aeadCtx, plaintext, plaintextLen, nonce, nonceLen,
                                    aad, aadLen);
  }

  static int hpMask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp,
                    const ngtcp2_crypto_cipher_ctx* hpCtx, const std::uint8_t* sample) {
    auto* c = sealingFor;
    if (c && c->hpPending_) {
      c->hpPending_ = false;
      auto& job = c->pendingJobs_.back();
      job.sampleOffset = std::uint32_t(sample - (c->packetBuffer_.data() + job.packet));
      job.hp = *hp;
      job.hpContext = *hpCtx;
      // A zero mask leaves the header for the worker to protect.
      std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
      return 0;
    }
    if (auto* o = opening; o && !o->maskUsed) {
      // Header protection keys never change: the worker's mask is this one.
      o->maskUsed = true;
      std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
      std::memcpy(dest, o->result->mask.data(), o->result->mask.size());
      return 0;
    }
    return ngtcp2_crypto_hp_mask_cb(dest, hp, hpCtx, sample);
  }

  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* aeadCtx, const std::uint8_t* ciphertext,
                     std::size_t ciphertextLen, const std::uint8_t* nonce, std::size_t nonceLen,
                     const std::uint8_t* aad, std::size_t aadLen) {
    // The worker's plaintext stands only for the nonce it was opened with.
    if (auto* o = opening; o && !o->plaintextUsed && nonceLen == o->result->nonceLength &&
                           ciphertextLen == o->result->plaintextLength + aead->max_overhead &&
                           std::memcmp(nonce, o->result->nonce.data(), nonceLen) == 0) {
      o->plaintextUsed = true;
      std::memcpy(dest, o->plaintext, o->result->plaintextLength);
      return 0;
    }
    return ngtcp2_crypto_decrypt_cb(dest, aead, aeadCtx, ciphertext, ciphertextLen, nonce, nonceLen,
                                    aad, aadLen);
  }

  // Installs the keys of one direction as the GnuTLS helper would. With
  // `copy`, the 1-RTT keys also go to copy(aead, hp, key, iv, hpKey), which
  // keeps a copy of its own for the workers.
  template <typename Derive, typename Copy>
  static bool installKeys(QuicConnection* c, ngtcp2_crypto_level level, const void* secret,
                          std::size_t secretLen, bool copy, Derive derive, Copy keep) {
    std::uint8_t key[64], iv[64], hp[64];
    copy = copy && level == NGTCP2_CRYPTO_LEVEL_APPLICATION;
    if (derive(c->conn_, copy ? key : nullptr, copy ? iv : nullptr, copy ? hp : nullptr, level,
               static_cast<const std::uint8_t*>(secret), secretLen) != 0)
      return false;
    if (copy) {
      if (auto* ctx = ngtcp2_conn_get_crypto_ctx(c->conn_)) {
        auto keyLen = ngtcp2_crypto_aead_keylen(&ctx->aead);
        auto ivLen = ngtcp2_crypto_packet_protection_ivlen(&ctx->aead);
        if (keyLen <= sizeof key && ivLen <= sizeof iv)
          keep(*ctx, std::span<const std::uint8_t>(key, keyLen),
               std::span<const std::uint8_t>(iv, ivLen), std::span<const std::uint8_t>(hp, keyLen));
      }
      sodium_memzero(key, sizeof key);
      sodium_memzero(hp, sizeof hp);
    }
    return true;
  }

  // As the GnuTLS helper's own, and keeps copies of the 1-RTT keys for the
  // workers.
  static int secret(gnutls_session_t session, gnutls_record_encryption_level_t gtlsLevel,
                    const void* rxSecret, const void* txSecret, size_t secretLen) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnRef*>(ref->user_data)->self;
    auto level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtlsLevel);
    using Span = std::span<const std::uint8_t>;
    if (rxSecret && !installKeys(c, level, rxSecret, secretLen, c->host_->opensOnWorker(),
                                 ngtcp2_crypto_derive_and_install_rx_key,
                                 [c](const ngtcp2_crypto_ctx& ctx, Span key, Span iv, Span hp) {
                                   c->openKeys_ =
                                       OpenKeys::create(ctx.aead, ctx.hp, key, iv, hp, kCidLength);
                                 }))
      return -1;
    if (txSecret && !installKeys(c, level, txSecret, secretLen, c->host_->sealer() != nullptr,
                                 ngtcp2_crypto_derive_and_install_tx_key,
                                 [c](const ngtcp2_crypto_ctx& ctx, Span key, Span iv, Span hp) {
                                   c->sealKeys_ =
                                       SealKeys::create(ctx.aead, ctx.hp, key, iv.size(), hp);
                                 }))
      return -1;
    return 0;
  }

  // Keys the worker may still be using are freed only once it is done.
  static void deleteAead(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* ud) {
    if (auto& lane = self(ud)->lane_) lane->drain();
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, ud);
  }

  static void deleteCipher(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* ud) {
    if (auto& lane = self(ud)->lane_) lane->drain();
    ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, ctx, ud);
  }

  static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud)->resetReceived_ = true;
    return 0;
  }

  static ngtcp2_callbacks table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = encrypt;
    cb.decrypt = decrypt;
    cb.hp_mask = hpMask;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = deleteAead;
    cb.delete_crypto_cipher_ctx = deleteCipher;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = newCid;
    cb.remove_connection_id = removeCid;
    cb.handshake_completed = handshakeCompleted;
    cb.handshake_confirmed = handshakeConfirmed;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = acked;
    cb.stream_open = streamOpen;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.extend_max_stream_data = extendStreamData;
    cb.extend_max_local_streams_bidi = extendStreams;
    cb.recv_stateless_reset = statelessReset;
    return cb;
  }

  static void settings(ngtcp2_settings& s, const QuicConfig& cfg) {
    ngtcp2_settings_default(&s);
    s.initial_ts = nowNs();
    // Cubic: BBR2 sizes its window from the smallest round trip it has
    // seen, and where acknowledgements come in batches (the receiver works
    // through a batch of datagrams, then answers) a quiet moment can show it
    // a round trip of tens of microseconds. It then holds the window at a
    // few hundred kilobytes, and a transfer crawls at a fraction of what the
    // path carries for the rest of the connection.
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // The default 333 ms would pace the first flight for tens of
    // milliseconds; local and nearby peers answer far sooner.
    s.initial_rtt = 10 * NGTCP2_MILLISECONDS;
    s.max_tx_udp_payload_size = kMaxUdpPayload;
    s.max_window = cfg.maxConnectionWindow;
    s.max_stream_window = cfg.maxStreamWindow;
    s.handshake_timeout =
        static_cast<ngtcp2_duration>(cfg.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  }

  static void params(ngtcp2_transport_params& p, const QuicConfig& cfg) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cfg.streamWindow;
    p.initial_max_stream_data_bidi_remote = cfg.streamWindow;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = cfg.connectionWindow;
    p.initial_max_streams_bidi = 128;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout =
        static_cast<ngtcp2_duration>(cfg.idleTimeout.count()) * NGTCP2_MILLISECONDS;
    p.active_connection_id_limit = 4;
    p.disable_active_migration = 1;
  }
};

QuicConnection::QuicConnection(std::shared_ptr<QuicHost> host, asio::any_io_executor strand,
                               bool server)
    : host_(std::move(host)),
      strand_(strand),
      server_(server),
      ref_(std::make_unique<ConnRef>()),
      timer_(strand),
      stateSignal_(std::make_shared<Signal>(strand)),
      streamsSignal_(strand) {
  ref_->self = this;
  ref_->ref.user_data = ref_.get();
  ref_->ref.get_conn = &Callbacks::getConn;
  txBuffer_.resize(kBatchPackets * kMaxUdpPayload);
}

QuicConnection::~QuicConnection() {
  drainSealer();  // the workers may still be reading the streams' bytes
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

std::shared_ptr<QuicConnection> QuicConnection::dial(std::shared_ptr<QuicHost> host,
                                                     asio::any_io_executor strand,
                                                     asio::ip::udp::endpoint remote,
                                                     NodeId expected, std::string alpn) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(host, strand, false));
  c->expected_ = expected;
  c->alpn_ = std::move(alpn);
  c->remote_ = remote;
  c->local_ = host->localEndpoint();
  c->ref_->setPath(c->local_, c->remote_);
  ngtcp2_settings settings;
  Callbacks::settings(settings, host->config());
  ngtcp2_transport_params params;
  Callbacks::params(params, host->config());
  auto dcid = randomCid(), scid = randomCid();
  auto callbacks = Callbacks::table(false);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->ref_->path, NGTCP2_PROTO_VER_V1,
                                  &callbacks, &settings, &params, nullptr, c.get());
  if (rv != 0) throw Error(Error::Kind::connect, std::string("QUIC: ") + ngtcp2_strerror(rv));
  c->setupTls(false);
  c->registerCid(scid.data, scid.datalen);
  return c;
}

std::shared_ptr<QuicConnection> QuicConnection::acceptFirst(std::shared_ptr<QuicHost> host,
                                                            asio::any_io_executor strand,
                                                            asio::ip::udp::endpoint remote,
                                                            std::span<const std::uint8_t> packet) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return nullptr;
  std::shared_ptr<QuicConnection> c(new QuicConnection(host, strand, true));
  c->remote_ = remote;
  c->local_ = host->localEndpoint();
  c->ref_->setPath(c->local_, c->remote_);
  ngtcp2_settings settings;
  Callbacks::settings(settings, host->config());
  ngtcp2_transport_params params;
  Callbacks::params(params, host->config());
  params.original_dcid = hd.dcid;
  auto scid = randomCid();
  auto& secret = host->resetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                   secret.size(), &scid) != 0)
    return nullptr;
  params.stateless_reset_token_present = 1;
  auto callbacks = Callbacks::table(true);
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->ref_->path, hd.version, &callbacks,
                             &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  try {
    c->setupTls(true);
  } catch (const std::exception&) {
    return nullptr;
  }
  c->registerCid(scid.data, scid.datalen);
  c->registerCid(hd.dcid.data, hd.dcid.datalen);
  return c;
}

void QuicConnection::setupTls(bool server) {
  unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  auto check = [](int rv, const char* what) {
    if (rv < 0)
      throw Error(Error::Kind::connect, std::string("TLS ") + what + ": " + gnutls_strerror(rv));
  };
  check(gnutls_init(&tls_, flags), "init");
  check(gnutls_priority_set_direct(tls_, tlsPriority(), nullptr), "priority");
  if (server)
    check(ngtcp2_crypto_gnutls_configure_server_session(tls_), "configure");
  else
    check(ngtcp2_crypto_gnutls_configure_client_session(tls_), "configure");
  gnutls_handshake_set_secret_function(tls_, &Callbacks::secret);
  check(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, host_->tlsIdentity().credentials()),
        "credentials");
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(tls_, &Callbacks::verify);
  std::vector<gnutls_datum_t> protos;
  std::vector<std::string> names = server ? host_->alpns() : std::vector<std::string>{alpn_};
  for (auto& n : names)
    protos.push_back({reinterpret_cast<unsigned char*>(n.data()), unsigned(n.size())});
  check(gnutls_alpn_set_protocols(
            tls_, protos.data(), unsigned(protos.size()),
            server ? GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE : GNUTLS_ALPN_MANDATORY),
        "ALPN");
  gnutls_session_set_ptr(tls_, &ref_->ref);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

bool QuicConnection::verifyPeer(gnutls_session_t session) {
  auto key = peerKey(session);
  if (!key) {
    failureText_ = "peer presented no Ed25519 certificate";
    return false;
  }
  if (expected_ && *key != *expected_) {
    failureText_ =
        "peer proved node id " + key->shortString() + ", not " + expected_->shortString();
    return false;
  }
  remoteId_ = *key;
  return true;
}

void QuicConnection::registerCid(const std::uint8_t* data, std::size_t len) {
  auto key = cidKey(data, len);
  cids_.push_back(key);
  host_->addConnectionId(key, shared_from_this());
}

void QuicConnection::established() {
  if (state_ != State::handshaking) return;
  state_ = State::established;
  auto keepAlive = host_->config().keepAlive;
  if (keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(keepAlive.count()) * NGTCP2_MILLISECONDS);
  snapshotAt_ = 0;
  updateSnapshot();
  host_->connectionEstablished(shared_from_this());
  stateSignal_->notify();
}

std::vector<std::uint8_t> QuicConnection::takeChunk(std::size_t capacity) {
  std::vector<std::uint8_t> chunk;
  if (capacity <= kChunk && !spareChunks_.empty()) {
    chunk = std::move(spareChunks_.back());
    spareChunks_.pop_back();
    chunk.clear();
    return chunk;
  }
  chunk.reserve(std::max(kChunk, capacity));
  return chunk;
}

void QuicConnection::recycle(std::vector<std::uint8_t>&& chunk) {
  if (chunk.capacity() == kChunk && spareChunks_.size() < kSpareChunks)
    spareChunks_.push_back(std::move(chunk));
}

RxChunk QuicConnection::takeRxChunk() {
  if (spareRxChunks_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kRxChunk);
  auto chunk = std::move(spareRxChunks_.back());
  spareRxChunks_.pop_back();
  return chunk;
}

void QuicConnection::recycleRx(std::vector<RxChunk>& chunks) {
  for (auto& chunk : chunks)
    if (spareRxChunks_.size() < kSpareChunks) spareRxChunks_.push_back(std::move(chunk));
  chunks.clear();
}

void QuicConnection::appendReceived(StreamState& s, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (!s.rxTail || s.rxTailWritten == kRxChunk) {
      // The full chunk becomes readable whole; the new one, as published.
      std::lock_guard lock(s.rxMutex);
      recycleRx(s.rxEmptied);
      s.rx.push_back(takeRxChunk());
      s.rxTail = s.rx.back().get();
      s.rxTailWritten = 0;
      s.rxTailPublished = 0;
    }
    std::size_t n = std::min(len, kRxChunk - s.rxTailWritten);
    std::memcpy(s.rxTail + s.rxTailWritten, data, n);
    s.rxTailWritten += n;
    data += n;
    len -= n;
  }
}

void QuicConnection::publishLocked(StreamState& s) {
  if (s.rxTail && !s.rx.empty() && s.rx.back().get() == s.rxTail)
    s.rxTailPublished = s.rxTailWritten;
  if (s.rxFinPending) s.rxFin = true;  // after the bytes before it
}

StreamState* QuicConnection::streamFor(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void QuicConnection::receive(std::span<const std::uint8_t> packet,
                             const asio::ip::udp::endpoint& from, std::uint64_t ts,
                             const OpenResult* opened, const std::uint8_t* plaintext) {
  switch (state_) {
    case State::finished:
    case State::draining:
      return;
    case State::closing:
      // Answer a peer that keeps sending with our close, ever more rarely.
      ++packetsInClosing_;
      if ((packetsInClosing_ & (packetsInClosing_ - 1)) == 0) sendClose();
      return;
    default:
      break;
  }
  ngtcp2_path path = ref_->path;
  sockaddr_storage remote;
  if (from != remote_) {
    std::memcpy(&remote, from.data(), from.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  }
  ngtcp2_pkt_info pi{};
  Opening open{opened, plaintext};
  int rv;
  {
    OpeningScope scope(opened && opened->opened ? &open : nullptr);
    rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), ts);
  }
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info = closeInfoFrom(ccerr, true);
    if (resetReceived_) info = CloseInfo{CloseInfo::Kind::reset, true, 0, "stateless reset"};
    enterDraining(std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    fail(CloseInfo{CloseInfo::Kind::transport, false, 0,
                   failureText_.empty() ? "connection dropped" : failureText_});
    finishNow();
    return;
  }
  closeWithLibraryError(rv);
}

void QuicConnection::closeWithLibraryError(int liberr) {
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  std::string text = failureText_.empty() ? ngtcp2_strerror(liberr) : failureText_;
  fail(CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, text});
  writeClose(ccerr);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (state_ != State::handshaking && state_ != State::established) return;
  if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  fail(CloseInfo{kind, false, code, std::string(reason)});
  writeClose(ccerr);
}

void QuicConnection::shutdown() {
  close(0, "", CloseInfo::Kind::endpointClosed);
  finishNow();
}

void QuicConnection::writeClose(const ngtcp2_connection_close_error& ccerr) {
  drainSealer();  // the close is sealed here, with keys the worker may be using
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  closePacket_.resize(kMaxUdpPayload);
  ngtcp2_ssize n;
  {
    SealingScope scope(this, false);
    writingStream_ = nullptr;
    n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, closePacket_.data(),
                                           closePacket_.size(), &ccerr, nowNs());
  }
  if (n > 0) {
    closePacket_.resize(std::size_t(n));
  } else {
    closePacket_.clear();
  }
  state_ = State::closing;
  sendClose();
  closingDeadline_ = nowNs() + 3 * ngtcp2_conn_get_pto(conn_);
  timerExpiry_ = UINT64_MAX;  // re-armed for the deadline, whatever was armed
  armTimer();
}

void QuicConnection::sendClose() {
  if (closePacket_.empty() || state_ != State::closing) return;
  closeUnsent_ =
      !host_->sendPackets(remote_, closePacket_.data(), closePacket_.size(), closePacket_.size());
  // A full socket buffer would lose the one close the peer is sure to get:
  // it goes again once there is room.
  if (closeUnsent_ && !waitingWritable_) {
    if (auto self = weak_from_this().lock()) {
      waitingWritable_ = true;
      host_->notifyWhenWritable(std::move(self));
    }
  }
}

void QuicConnection::enterDraining(CloseInfo info) {
  fail(info);
  state_ = State::draining;
  closingDeadline_ = nowNs() + 3 * ngtcp2_conn_get_pto(conn_);
  timerExpiry_ = UINT64_MAX;  // re-armed for the deadline, whatever was armed
  armTimer();
}

void QuicConnection::fail(const CloseInfo& info) {
  if (!closeInfo_) {
    closeInfo_ = info;
    std::lock_guard lock(snapshotMutex_);
    if (!closeSnapshot_) closeSnapshot_ = info;
  }
  failPending(*closeInfo_);
  stateSignal_->notify();
}

void QuicConnection::failPending(const CloseInfo& info) {
  auto lost = [&] { return Error(Error::Kind::connectionLost, info.describe(), info); };
  auto failStream = [&](StreamState& s) {
    {
      std::lock_guard lock(s.rxMutex);
      publishLocked(s);
      if (!s.rxError && !s.rxFin) s.rxError = lost();
    }
    if (!s.txError) s.txError = lost();
    s.rxSignal.notify();
    s.txSignal.notify();
  };
  for (auto& [id, s] : streams_) failStream(*s);
  for (auto& s : incoming_) failStream(*s);
  sendQueue_.clear();
  streamsSignal_.notify();
}

void QuicConnection::finishNow() {
  if (state_ == State::finished) return;
  state_ = State::finished;
  drainSealer();
  timer_.cancel();
  timerExpiry_ = UINT64_MAX;
  for (auto& cid : cids_) host_->removeConnectionId(cid);
  cids_.clear();
  streams_.clear();
  incoming_.clear();
  stateSignal_->notify();
  host_->connectionFinished(shared_from_this());
}

void QuicConnection::armTimer() {
  if (state_ == State::finished) return;
  std::uint64_t expiry = (state_ == State::closing || state_ == State::draining)
                             ? closingDeadline_
                             : ngtcp2_conn_get_expiry(conn_);
  // A timer armed no later than needed stays: if it fires early, onTimer
  // arms it again. Re-arming on every change would cost a system call per
  // packet batch.
  if (expiry == UINT64_MAX || expiry >= timerExpiry_) return;
  timerExpiry_ = expiry;
  auto fire = [weak = weak_from_this(), expiry] {
    auto self = weak.lock();
    if (!self || self->timerExpiry_ != expiry) return;
    self->timerExpiry_ = UINT64_MAX;
    self->onTimer();
  };
  // Already due (often, while packets stream in): a kernel timer would only
  // cost a system call to fire at once.
  if (expiry <= nowNs()) {
    asio::post(strand_, fire);
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([fire](const std::error_code& ec) {
    if (!ec) fire();
  });
}

void QuicConnection::onTimer() {
  if (state_ == State::finished) return;
  if (state_ == State::closing || state_ == State::draining) {
    if (nowNs() < closingDeadline_) {
      armTimer();
      return;
    }
    finishNow();
    return;
  }
  auto now = nowNs();
  if (now < ngtcp2_conn_get_expiry(conn_)) {  // armed for an earlier deadline that moved
    armTimer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(CloseInfo{CloseInfo::Kind::idleTimeout, false, 0, "idle timeout"});
    finishNow();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(CloseInfo{CloseInfo::Kind::transport, false, 0, "handshake timed out"});
    finishNow();
    return;
  }
  if (rv != 0) {
    closeWithLibraryError(rv);
    return;
  }
  flush();
}

void QuicConnection::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

void QuicConnection::queueStream(StreamState& s) {
  if (s.queued || s.txBlocked || s.txError) return;
  if (s.txSent == s.txWritten && (!s.finQueued || s.finSent)) return;
  auto it = streams_.find(s.id);
  if (it == streams_.end()) return;
  auto shared = it->second;
  s.queued = true;
  sendQueue_.push_back(std::move(shared));
  scheduleFlush();
}

void QuicConnection::flush() {
  flushScheduled_ = false;
  if (!rxNotify_.empty()) {
    auto streams = std::move(rxNotify_);
    rxNotify_.clear();
    for (auto& st : streams) {
      st->rxNotifyPending = false;
      {
        std::lock_guard lock(st->rxMutex);
        publishLocked(*st);
      }
      st->rxSignal.notify();
    }
  }
  if (state_ != State::handshaking && state_ != State::established) return;
  if (waitingWritable_) return;
  if (!writePackets(nowNs())) return;
  updateSnapshot();
  armTimer();
}

void QuicConnection::onWritable() {
  waitingWritable_ = false;
  if (state_ == State::closing && closeUnsent_) sendClose();
  if (state_ != State::handshaking && state_ != State::established) return;
  if (txSize_ && !sendBatch()) return;
  flush();
}

bool QuicConnection::sendBatch() {
  if (!host_->sendPackets(txDest_, txBuffer_.data(), txSize_, txSegment_)) {
    waitingWritable_ = true;
    host_->notifyWhenWritable(shared_from_this());
    return false;
  }
  txSize_ = 0;
  txSegment_ = 0;
  return true;
}

namespace {
// Copies buffered bytes out. Called with `lock` (on s.rxMutex) held, but
// copies without it: a reader taking a megabyte would otherwise hold up the
// strand. Emptied chunks go to s.rxEmptied for the strand to reuse. Nothing
// when another reader is copying.
std::optional<std::size_t> takeLocked(StreamState& s, std::span<std::uint8_t> out,
                                      std::unique_lock<std::mutex>& lock) {
  if (s.rxTaking) return std::nullopt;
  auto readable = [&](std::size_t i) {
    return i + 1 == s.rx.size() ? s.rxTailPublished : kRxChunk;
  };
  // The strand writes only past what is published, and a deque keeps its
  // elements in place: the bytes seen now stay put until this reader is done.
  std::array<std::span<const std::uint8_t>, 16> pieces;
  std::size_t count = 0, total = 0;
  for (std::size_t i = 0; i < s.rx.size() && total < out.size() && count < pieces.size(); ++i) {
    std::size_t from = i == 0 ? s.rxFrontOffset : 0;
    std::size_t take = std::min(out.size() - total, readable(i) - from);
    if (take == 0) continue;
    pieces[count++] = {s.rx[i].get() + from, take};
    total += take;
  }
  if (total == 0) return 0;
  s.rxTaking = true;
  s.rxTakingBytes = total;
  lock.unlock();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out.data() + at, pieces[i].data(), pieces[i].size());
    at += pieces[i].size();
  }
  lock.lock();
  s.rxTaking = false;
  s.rxTakingBytes = 0;
  if (s.rxDiscard) {
    s.rxDiscard = false;
    clearBufferedLocked(s);
    return total;
  }
  for (std::size_t left = total; left > 0 && !s.rx.empty();) {
    std::size_t take = std::min(left, readable(0) - s.rxFrontOffset);
    left -= take;
    s.rxFrontOffset += take;
    if (s.rxFrontOffset < kRxChunk) break;  // the last chunk, still being written, stays
    s.rxFrontOffset = 0;
    s.rxEmptied.push_back(std::move(s.rx.front()));
    s.rx.pop_front();
  }
  return total;
}

// As much as one packet can carry, from the send cursor on.
std::size_t gather(StreamState& s, ngtcp2_vec* vec, std::size_t max, bool& all) {
  std::size_t n = 0, covered = 0;
  std::size_t off = s.txCursorOffset;
  std::size_t i = s.txCursorChunk;
  for (; i < s.tx.size() && n < max && covered < kMaxUdpPayload; ++i) {
    auto& chunk = s.tx[i];
    if (chunk.size() > off) {
      vec[n].base = chunk.data() + off;
      vec[n].len = chunk.size() - off;
      covered += vec[n].len;
      ++n;
    }
    off = 0;
  }
  all = i >= s.tx.size();
  return n;
}

void advance(StreamState& s, std::size_t n) {
  s.txSent += n;
  while (n > 0) {
    auto& chunk = s.tx[s.txCursorChunk];
    std::size_t take = std::min(n, chunk.size() - s.txCursorOffset);
    s.txCursorOffset += take;
    n -= take;
    if (s.txCursorOffset == chunk.size()) {
      ++s.txCursorChunk;
      s.txCursorOffset = 0;
    }
  }
  // A cursor at the end of a chunk that may still grow stays on it.
  if (s.txCursorOffset == 0 && s.txCursorChunk > 0 && s.txCursorChunk == s.tx.size()) {
    auto& last = s.tx.back();
    if (last.size() < last.capacity()) {
      --s.txCursorChunk;
      s.txCursorOffset = last.size();
    }
  }
}

}  // namespace

bool QuicConnection::writePackets(std::uint64_t ts) {
  // Stream data goes through the worker; a flush with nothing but control
  // frames (acknowledgements above all) is sealed here, at once, rather than
  // queued behind the worker's batches, unless batches are still with the
  // worker: sealing here would first have to wait for it to finish them.
  bool worthSealing = !sendQueue_.empty() || (lane_ && lane_->busy());
  auto* sealer = state_ == State::established && worthSealing ? host_->sealer() : nullptr;
  if (!sealer) drainSealer();  // this thread seals with the keys the worker uses
  if (sealer && !lane_) {
    lane_ = std::make_shared<SealLane>(kBatchPackets * kMaxUdpPayload);
    lane_->setOnFree([weak = weak_from_this(), strand = strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->scheduleFlush();
      });
    });
  }
  if (sealer && sealBuffer_.empty() && !nextSealBuffer()) return true;  // resumes on return
  auto buffer = [&]() -> std::vector<std::uint8_t>& { return sealer ? sealBuffer_ : txBuffer_; };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  txSize_ = 0;
  txSegment_ = 0;
  for (;;) {
    // The queue holds the stream while it is at its front. Not a copy of the
    // shared pointer: its atomic count, taken and dropped for every packet,
    // showed as a tenth of the strand's time.
    StreamState* s = nullptr;
    while (!sendQueue_.empty()) {
      auto& front = sendQueue_.front();
      bool pending = front->txSent < front->txWritten || (front->finQueued && !front->finSent);
      if (pending && !front->txBlocked && !front->txError) {
        s = front.get();
        break;
      }
      front->queued = false;
      sendQueue_.pop_front();
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    bool fin = false;
    std::int64_t id = -1;
    placeholderGiven_ = false;
    if (s) {
      id = s->id;
      bool all = false;
      nvec = gather(*s, vec, 16, all);
      fin = s->finQueued && all;
      if (sealer && nvec > 0) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < nvec; ++i) total += vec[i].len;
        std::size_t n = std::min(total, kMaxUdpPayload);
        if (n < total) fin = false;
        vec[0] = {const_cast<std::uint8_t*>(kPlaceholder), n};
        nvec = 1;
        placeholderGiven_ = true;
      }
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize datalen = -1;
    // For the workers, ngtcp2 builds each packet in a buffer only this
    // thread touches, and one copy moves it into the batch: its many small
    // writes straight into lines a worker held last each waited for them.
    std::uint8_t* dest = sealer ? packetBuffer_.data() : txBuffer_.data() + txSize_;
    ngtcp2_ssize n;
    {
      SealingScope scope(this, sealer != nullptr);
      writingStream_ = s;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, kMaxUdpPayload, &datalen, flags, id,
                                    vec, nvec, ts);
      writingStream_ = nullptr;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->txBlocked = true;
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->txError) {
          // The peer sent STOP_SENDING: ngtcp2 reset the sending half on
          // its own, and says so only here (its stop-sending callback is
          // for our own reading stopping, which leaves this half alone).
          s->txError = Error(Error::Kind::streamReset, "peer stopped reading");
          s->txSignal.notify();
        }
        s->queued = false;
        sendQueue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance(*s, std::size_t(datalen));
        if (fin && s->txSent == s->txWritten) s->finSent = true;
        continue;
      }
      pendingJobs_.clear();
      closeWithLibraryError(int(n));
      return false;
    }
    if (s && datalen >= 0) {
      advance(*s, std::size_t(datalen));
      if (fin && s->txSent == s->txWritten) s->finSent = true;
      if (sendQueue_.size() > 1 && sendQueue_.front().get() == s) {  // round robin between streams
        auto front = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        sendQueue_.push_back(std::move(front));
      }
    }
    if (n == 0) {
      pendingJobs_.clear();
      break;
    }
    std::size_t size = std::size_t(n);
    bool sameDest = ps.path.remote.addrlen == txDest_.size() &&
                    std::memcmp(ps.path.remote.addr, txDest_.data(), txDest_.size()) == 0;
    if (txSize_ > 0 && (size > txSegment_ || !sameDest)) {
      // This packet cannot join the batch: send the batch, then start anew.
      std::size_t before = txSize_;
      if (sealer) {
        // ngtcp2 has sent the packet: it needs a buffer even if all are out.
        submitSealed(before);
        sealBuffer_ = lane_->take(true);
      } else {
        if (!host_->sendPackets(txDest_, txBuffer_.data(), before, txSegment_)) {
          // The socket is full: the batch is lost like any dropped datagram.
        }
        std::memmove(txBuffer_.data(), txBuffer_.data() + before, size);
      }
      txSize_ = 0;
      txSegment_ = 0;
    }
    if (txSize_ == 0) {
      if (!sameDest) txDest_ = toEndpoint(ps.path.remote);
      txSegment_ = size;
    }
    // The stream bytes the worker puts in are not copied.
    std::size_t skipAt = size, skipEnd = size;
    if (!pendingJobs_.empty() && pendingJobs_.back().sourceCount) {
      skipAt = pendingJobs_.back().packet + pendingJobs_.back().dataAt;
      skipEnd = skipAt + pendingJobs_.back().dataLength;
    }
    // The jobs before the packet's bytes: read after the copy, they would
    // wait for all its stores, into lines a worker may still hold, to land.
    for (const auto& job : pendingJobs_) {
      if (!sealKeys_ || job.aeadContext.native_handle != sealKeys_->copyOf)
        batchKeysCopied_ = false;
      sealJobs_.push_back(job);
      sealJobs_.back().packet += std::uint32_t(txSize_);
    }
    pendingJobs_.clear();
    if (sealer) {
      std::memcpy(sealBuffer_.data() + txSize_, dest, skipAt);
      std::memcpy(sealBuffer_.data() + txSize_ + skipEnd, dest + skipEnd, size - skipEnd);
    }
    txSize_ += size;
    ++packets;
    bool full = size < txSegment_ || txSize_ + kMaxUdpPayload > buffer().size();
    if (full || packets >= kMaxPacketsPerFlush) {
      if (!sealer) {
        if (!sendBatch()) return false;
      } else {
        submitSealed(txSize_);
        // With every buffer in flight, the worker wakes us when one returns.
        if (!nextSealBuffer()) break;
      }
    }
    if (sealer) prefetchNextPacket();
    if (packets >= kMaxPacketsPerFlush) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      scheduleFlush();
      return true;
    }
  }
  if (txSize_) {
    if (!sealer) {
      if (!sendBatch()) return false;
    } else {
      submitSealed(txSize_);
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

void QuicConnection::prefetchNextPacket() {
  // Where the next packet's header and seal job go were last written on
  // other cores: fetched now, they arrive while ngtcp2 builds it. Its stream
  // bytes are the worker's to copy.
  if (txSize_ + kMaxUdpPayload <= sealBuffer_.size())
    prefetchForWrite(sealBuffer_.data() + txSize_, 64);
  if (sealJobs_.size() < sealJobs_.capacity())
    prefetchForWrite(sealJobs_.data() + sealJobs_.size(), sizeof(SealJob));
}

namespace {
// Copies `length` bytes at stream offset `offset` out of the send buffer.
bool copyWritten(const StreamState& s, std::uint64_t offset, std::size_t length,
                 std::uint8_t* out) {
  if (offset < s.txBase || offset + length > s.txWritten) return false;
  std::uint64_t at = s.txBase;
  for (const auto& chunk : s.tx) {
    if (length == 0) break;
    if (offset < at + chunk.size()) {
      std::size_t from = std::size_t(offset - at);
      std::size_t n = std::min(length, chunk.size() - from);
      std::memcpy(out, chunk.data() + from, n);
      out += n;
      offset += n;
      length -= n;
    }
    at += chunk.size();
  }
  return length == 0;
}

// Where the `length` bytes from the send cursor on lie, as at most
// SealJob::kMaxSources pieces.
bool locateUnsent(const StreamState& s, std::size_t length, SealJob& job) {
  std::size_t off = s.txCursorOffset;
  job.sourceCount = 0;
  for (std::size_t i = s.txCursorChunk; i < s.tx.size() && length > 0; ++i, off = 0) {
    const auto& chunk = s.tx[i];
    if (chunk.size() <= off) continue;
    if (job.sourceCount == SealJob::kMaxSources) return false;
    std::size_t n = std::min(length, chunk.size() - off);
    job.sources[job.sourceCount] = chunk.data() + off;
    job.sourceLengths[job.sourceCount] = std::uint32_t(n);
    ++job.sourceCount;
    length -= n;
  }
  return length == 0;
}
}  // namespace

bool QuicConnection::fillStreamData(std::uint8_t* payload, std::size_t length, SealJob* job) {
  // ngtcp2 0.12 answers the peer's STOP_SENDING with a RESET_STREAM of the
  // same code and tells nothing else. A writer waiting on flow control, or
  // on bytes that will now never be resent, learns of it only from this.
  auto onReset = [&](const ResetStreamAt& r) {
    auto* s = streamFor(r.id);
    if (s && !s->txError) {  // unset: not a reset of our own
      s->txError = Error(Error::Kind::streamReset,
                         "peer stopped reading with code " + std::to_string(r.code));
      s->txSignal.notify();
    }
    return true;
  };
  auto fill = [&](const StreamFrameAt& f) {
    if (f.length == 0) return true;
    auto* s = streamFor(f.id);
    if (!s) return false;
    if (s == writingStream_ && f.offset == s->txSent) {  // the bytes just given to ngtcp2
      if (!placeholderGiven_) return true;
      if (job && job->sourceCount == 0) {
        if (locateUnsent(*s, f.length, *job)) {
          job->dataAt = std::uint32_t(f.dataStart);
          job->dataLength = std::uint32_t(f.length);
          return true;
        }
        job->sourceCount = 0;  // in too many pieces: copied here instead
      }
    }
    // Sent before (ngtcp2 copies again whatever it was given then), or new
    // bytes the worker cannot take.
    return copyWritten(*s, f.offset, f.length, payload + f.dataStart);
  };
  return forEachStreamFrame(payload, length, fill, onReset);
}

void QuicConnection::submitSealed(std::size_t size) {
  SealBatch batch;
  batch.buffer = std::move(sealBuffer_);
  batch.size = size;
  batch.segment = txSegment_;
  batch.to = txDest_;
  batch.jobs = std::move(sealJobs_);
  batch.lane = lane_;
  if (batchKeysCopied_) batch.keys = sealKeys_;
  batchKeysCopied_ = true;
  sealJobs_ = {};
  sealJobs_.reserve(kBatchPackets);  // one allocation per batch, not one per doubling
  sealBuffer_.clear();
  txSize_ = 0;
  txSegment_ = 0;
  host_->sealer()->submit(std::move(batch));
}

bool QuicConnection::nextSealBuffer() {
  sealBuffer_ = lane_->take();
  return !sealBuffer_.empty();
}

void QuicConnection::drainSealer() {
  if (lane_) lane_->drain();
}

void QuicConnection::updateSnapshot() {
  if (!conn_ || state_ == State::finished) return;
  auto now = nowNs();
  if (snapshotAt_ && now - snapshotAt_ < 50 * NGTCP2_MILLISECONDS) return;
  snapshotAt_ = now;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  PathInfo p;
  p.selected = true;
  p.remoteAddress = addressText(toEndpoint(ngtcp2_conn_get_path(conn_)->remote));
  p.rttMs = double(stat.smoothed_rtt) / double(NGTCP2_MILLISECONDS);
  p.isRelay = false;
  p.isDirectIp = true;
  std::lock_guard lock(snapshotMutex_);
  pathSnapshot_ = std::move(p);
}

void QuicConnection::noteClosing(const CloseInfo& info) {
  std::lock_guard lock(snapshotMutex_);
  if (!closeSnapshot_) closeSnapshot_ = info;
}

std::optional<CloseInfo> QuicConnection::closeInfo() const {
  std::lock_guard lock(snapshotMutex_);
  return closeSnapshot_;
}

std::vector<PathInfo> QuicConnection::paths() const {
  std::lock_guard lock(snapshotMutex_);
  if (closeSnapshot_ || pathSnapshot_.remoteAddress.empty()) return {};
  return {pathSnapshot_};
}

Error QuicConnection::lostError() const {
  auto info = closeInfo_.value_or(CloseInfo{CloseInfo::Kind::transport, false, 0, "closed"});
  return Error(Error::Kind::connectionLost, info.describe(), info);
}

asio::awaitable<std::shared_ptr<StreamState>> QuicConnection::openBi() {
  for (;;) {
    if (closeInfo_ || state_ != State::established) throw lostError();
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, strand_);
      streams_[id] = s;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      throw Error(Error::Kind::connectionLost, std::string("open stream: ") + ngtcp2_strerror(rv));
    co_await streamsSignal_.wait();
  }
}

asio::awaitable<std::shared_ptr<StreamState>> QuicConnection::acceptBi() {
  for (;;) {
    if (!incoming_.empty()) {
      auto s = incoming_.front();
      incoming_.pop_front();
      co_return s;
    }
    if (closeInfo_ || state_ == State::finished) throw lostError();
    co_await streamsSignal_.wait();
  }
}

namespace {
void wakeWhenAcked(StreamState& s, std::uint64_t offset) {
  s.txWakeAt = std::min(s.txWakeAt, offset);
}
}  // namespace

asio::awaitable<void> QuicConnection::write(StreamState& stream,
                                            std::span<const std::uint8_t> data) {
  auto s = &stream;
  const std::size_t limit = host_->config().sendBufferLimit;
  std::size_t done = 0;
  while (done < data.size()) {
    if (s->txError) throw *s->txError;
    if (closeInfo_) throw lostError();
    if (s->finQueued) throw Error(Error::Kind::closed, "write after finish");
    std::size_t buffered = std::size_t(s->txWritten - s->txAcked) + s->txReserved;
    if (buffered >= limit) {
      wakeWhenAcked(*s, s->txAcked + (buffered - limit) + 1);
      co_await s->txSignal.wait();
      continue;
    }
    std::size_t room = limit - buffered;
    while (room > 0 && done < data.size()) {
      if (s->tx.empty() || s->tx.back().size() == s->tx.back().capacity())
        s->tx.push_back(takeChunk(kChunk));
      auto& back = s->tx.back();
      std::size_t n = std::min({room, data.size() - done, back.capacity() - back.size()});
      back.insert(back.end(), data.begin() + std::ptrdiff_t(done),
                  data.begin() + std::ptrdiff_t(done + n));
      done += n;
      room -= n;
      s->txWritten += n;
    }
    queueStream(*s);
  }
}

asio::awaitable<QuicConnection::WriteReservation> QuicConnection::reserveWrite(StreamState& stream,
                                                                               std::size_t want) {
  auto s = &stream;
  const std::size_t limit = host_->config().sendBufferLimit;
  // Waits for a worthwhile amount of room: each reservation costs two hops.
  const std::size_t worth = std::min({want, kWriteStep, limit});
  for (;;) {
    if (s->txError) throw *s->txError;
    if (closeInfo_) throw lostError();
    if (s->finQueued) throw Error(Error::Kind::closed, "write after finish");
    std::size_t used = std::size_t(s->txWritten - s->txAcked) + s->txReserved;
    if (used + worth <= limit) {
      WriteReservation r;
      r.bytes = std::min(want, limit - used);
      // Whole chunks, but for the end of the write: an odd-sized tail is a
      // fresh allocation that the pool cannot take back, and every step of
      // a long write would fault in new memory for it.
      if (r.bytes < want && r.bytes > kChunk) r.bytes -= r.bytes % kChunk;
      for (std::size_t left = r.bytes; left > 0;) {
        std::size_t n = std::min(left, kChunk);
        if (n == kChunk) {
          r.chunks.push_back(takeChunk(kChunk));
        } else {  // the tail, sized exactly: memory held stays what was written
          r.chunks.emplace_back();
          r.chunks.back().reserve(n);
        }
        left -= n;
      }
      s->txReserved += r.bytes;
      co_return r;
    }
    wakeWhenAcked(*s, s->txAcked + (used + worth - limit));
    co_await s->txSignal.wait();
  }
}

void QuicConnection::appendWrite(StreamState& s, WriteReservation filled) {
  s.txReserved -= filled.bytes;
  auto drop = [&] {
    for (auto& c : filled.chunks) recycle(std::move(c));
  };
  if (s.txError) {
    drop();
    throw *s.txError;
  }
  if (closeInfo_) {
    drop();
    throw lostError();
  }
  if (s.finQueued) {
    drop();
    throw Error(Error::Kind::closed, "write after finish");
  }
  // A cursor waiting at the end of a last chunk that could have grown moves
  // on to the new bytes.
  if (!s.tx.empty() && s.txCursorChunk + 1 == s.tx.size() &&
      s.txCursorOffset == s.tx.back().size()) {
    ++s.txCursorChunk;
    s.txCursorOffset = 0;
  }
  for (auto& c : filled.chunks) {
    s.txWritten += c.size();
    s.tx.push_back(std::move(c));
  }
  queueStream(s);
}

asio::awaitable<void> QuicConnection::finish(StreamState& stream) {
  auto s = &stream;
  if (s->txError) throw *s->txError;
  if (closeInfo_) throw lostError();
  queueFin(*s);
  co_return;
}

void QuicConnection::queueFin(StreamState& s) {
  if (s.finQueued) return;
  s.finQueued = true;
  queueStream(s);
}

asio::awaitable<std::optional<std::size_t>> QuicConnection::awaitReadable(
    StreamState& stream, std::span<std::uint8_t> out) {
  auto s = &stream;
  for (;;) {
    if (s->rxError) throw *s->rxError;
    bool buffered = false, taking = false;
    {
      std::lock_guard lock(s->rxMutex);
      publishLocked(*s);
      taking = s->rxTaking;
      if (taking) s->rxTakeWaiting = true;
      buffered = !s->rx.empty() && (s->rx.size() > 1 || s->rxFrontOffset < s->rxTailPublished);
      recycleRx(s->rxEmptied);
    }
    if (buffered && !taking) co_return std::nullopt;
    if (s->rxFin || out.empty()) co_return 0;
    if (closeInfo_) throw lostError();
    // Another reader holds the buffered bytes, or waits for them: no direct
    // delivery (it would go past them).
    if (taking || !s->rxDirect.empty()) {
      co_await s->rxSignal.wait();
      continue;
    }
    // Nothing is buffered: let the data arrive in `out` directly. The guard
    // withdraws the buffer however this wait ends.
    s->rxDirect = out;
    s->rxDirectFilled = 0;
    struct Withdraw {
      StreamState* s;
      ~Withdraw() {
        s->rxDirect = {};
        s->rxDirectFilled = 0;
      }
    } withdraw{s};
    co_await s->rxSignal.wait();
    std::size_t direct = s->rxDirectFilled;
    if (direct > 0) consumed(*s, direct);
    if (s->rxError) throw *s->rxError;
    if (direct > 0) co_return direct;
  }
}

std::optional<std::size_t> QuicConnection::takeBuffered(StreamState& s, std::span<std::uint8_t> out,
                                                        bool& report) {
  report = false;
  std::unique_lock lock(s.rxMutex);
  if (s.rxError || out.empty()) return std::nullopt;
  auto n = takeLocked(s, out, lock);
  if (!n || *n == 0) return std::nullopt;
  s.rxUnreported += *n;
  if (!s.rxReportPosted) report = s.rxReportPosted = true;
  return n;
}

void QuicConnection::reportConsumed(StreamState& s) {
  std::size_t n = 0;
  bool wake = false;
  {
    std::lock_guard lock(s.rxMutex);
    n = s.rxUnreported;
    s.rxUnreported = 0;
    s.rxReportPosted = false;
    wake = std::exchange(s.rxTakeWaiting, false);
  }
  if (n) consumed(s, n);
  if (wake) s.rxSignal.notify();  // what that reader left may be there for another
}

void QuicConnection::consumed(StreamState& s, std::size_t n) {
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();
}

void QuicConnection::resetStream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (!s->txError) s->txError = Error(Error::Kind::closed, "stream reset locally");
  s->txSignal.notify();
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  scheduleFlush();
}

void QuicConnection::stopStream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  std::size_t buffered = 0;
  {
    std::lock_guard lock(s->rxMutex);
    publishLocked(*s);
    if (!s->rx.empty()) buffered = (s->rx.size() - 1) * kRxChunk + s->rxTailPublished;
    // Bytes a reader is copying out are credited when it reports them.
    buffered -= std::min(buffered, s->rxFrontOffset + s->rxTakingBytes);
    discardLocked(*s);
    s->rxStopped = true;
    if (!s->rxError && !s->rxFin) s->rxError = Error(Error::Kind::closed, "stream stopped locally");
  }
  s->rxSignal.notify();
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  if (buffered) ngtcp2_conn_extend_max_offset(conn_, buffered);
  scheduleFlush();
}

std::optional<PacketIds> decodePacketIds(std::span<const std::uint8_t> packet) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketIds ids;
  ids.dcid = std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  ids.longHeader = packet[0] & 0x80;
  ids.needsVersionNegotiation = rv == NGTCP2_ERR_VERSION_NEGOTIATION;
  if (vc.scid) ids.scid.assign(vc.scid, vc.scid + vc.scidlen);
  ids.version = vc.version;
  return ids;
}

std::vector<std::uint8_t> statelessReset(const std::array<std::uint8_t, 32>& secret,
                                         std::span<const std::uint8_t> packet) {
  // Always smaller than the packet that provoked it, so two endpoints can
  // never keep resetting each other.
  if (packet.size() < 1 + kCidLength + 24) return {};
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, packet.data() + 1, kCidLength);
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0)
    return {};
  std::size_t size = std::min<std::size_t>(packet.size() - 1, 64);
  std::vector<std::uint8_t> random(size - NGTCP2_STATELESS_RESET_TOKENLEN);
  randomBytes(random.data(), random.size());
  std::vector<std::uint8_t> out(size);
  auto n =
      ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token, random.data(), random.size());
  if (n <= 0) return {};
  out.resize(std::size_t(n));
  return out;
}

std::vector<std::uint8_t> versionNegotiation(const PacketIds& ids) {
  std::vector<std::uint8_t> out(256);
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  randomBytes(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused, ids.scid.data(), ids.scid.size(),
      reinterpret_cast<const std::uint8_t*>(ids.dcid.data()), ids.dcid.size(), versions, 1);
  if (n <= 0) return {};
  out.resize(std::size_t(n));
  return out;
}

}  // namespace peernet::detail
