// Where ngtcp2 and GnuTLS call back into the connection, and the settings
// ngtcp2 starts from: one place for all that the two libraries are handed.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/QuicInternal.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

namespace peernet::detail {

ngtcp2_conn* QuicConnection::Callbacks::getConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnRef*>(ref->user_data)->self->conn_;
}

int QuicConnection::Callbacks::verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnRef*>(ref->user_data)->self;
  return c->verifyPeer(session) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

void QuicConnection::Callbacks::rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randomBytes(dest, len);
}

int QuicConnection::Callbacks::newCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t len, void* ud) {
  auto* c = self(ud);
  cid->datalen = len;
  randomBytes(cid->data, len);
  auto& secret = c->host_->resetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->registerCid(cid->data, cid->datalen);
  return 0;
}

int QuicConnection::Callbacks::removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  auto key = cidKey(cid->data, cid->datalen);
  std::erase(c->cids_, key);
  c->host_->removeConnectionId(key);
  return 0;
}

int QuicConnection::Callbacks::dcidStatus(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*,
                                          const std::uint8_t* token, void* ud) {
  if (!token) return 0;  // an id without a token (a client's first) cannot be reset
  auto* c = self(ud);
  if (c->state_ == State::finished) return 0;
  std::string key(reinterpret_cast<const char*>(token), NGTCP2_STATELESS_RESET_TOKENLEN);
  std::erase(c->resetTokens_, key);
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    c->resetTokens_.push_back(key);
    c->host_->addResetToken(key, c->shared_from_this());
  } else {
    c->host_->removeResetToken(key);
  }
  return 0;
}

int QuicConnection::Callbacks::handshakeCompleted(ngtcp2_conn*, void* ud) {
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

int QuicConnection::Callbacks::handshakeConfirmed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  if (!c->server_) c->established();
  return 0;
}

int QuicConnection::Callbacks::recvStreamData(ngtcp2_conn* conn, std::uint32_t flags,
                                              std::int64_t id, std::uint64_t,
                                              const std::uint8_t* data, std::size_t len, void* ud,
                                              void*) {
  StackClock::Callback ours;
  auto* c = self(ud);
  auto s = c->streamFor(id);
  if (!s) return 0;
  if (len) {
    if (s->rxStopped || s->rxError) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else {
      c->unread_ += len;
      raisePeak(c->peakUnread_, c->unread_);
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

int QuicConnection::Callbacks::acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                     std::uint64_t len, void* ud, void*) {
  StackClock::Callback ours;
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

int QuicConnection::Callbacks::streamOpen(ngtcp2_conn* conn, std::int64_t id, void* ud) {
  auto* c = self(ud);
  if (ngtcp2_conn_is_local_stream(conn, id) || !ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>(id, c->strand_);
  c->streams_[id] = s;
  c->incoming_.push_back(s);
  c->streamsSignal_.notify();
  return 0;
}

int QuicConnection::Callbacks::streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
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

int QuicConnection::Callbacks::streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                           std::uint64_t code, void* ud, void*) {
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

int QuicConnection::Callbacks::extendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                                void* ud, void*) {
  auto* c = self(ud);
  auto s = c->streamFor(id);
  if (!s) return 0;
  s->txBlocked = false;
  c->noteCredit(*s);
  c->queueStream(*s);
  return 0;
}

int QuicConnection::Callbacks::extendStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->streamsSignal_.notify();
  return 0;
}

int QuicConnection::Callbacks::decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                       const ngtcp2_crypto_aead_ctx* aeadCtx,
                                       const std::uint8_t* ciphertext, std::size_t ciphertextLen,
                                       const std::uint8_t* nonce, std::size_t nonceLen,
                                       const std::uint8_t* aad, std::size_t aadLen) {
  StackClock::Callback ours;
  // The worker's plaintext stands only for the nonce it was opened with.
  if (auto* o = opening; o && !o->plaintextUsed && nonceLen == o->result->nonceLength &&
                         ciphertextLen == o->result->plaintextLength + aead->max_overhead &&
                         std::memcmp(nonce, o->result->nonce.data(), nonceLen) == 0) {
    o->plaintextUsed = true;
    std::memcpy(dest, o->plaintext, o->result->plaintextLength);
    return 0;
  }
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aeadCtx, ciphertext, ciphertextLen, nonce, nonceLen,
                                    aad, aadLen);
  if (rv == 0 && aadLen > 0 && !(aad[0] & 0x80)) ++protectedHere;  // a short header: 1-RTT
  return rv;
}

// Installs the keys of one direction as the GnuTLS helper would. With
// `copy`, the 1-RTT keys also go to copy(aead, hp, key, iv, hpKey), which
// keeps a copy of its own for the workers.
template <typename Derive, typename Copy>
bool QuicConnection::Callbacks::installKeys(QuicConnection* c, ngtcp2_crypto_level level,
                                            const void* secret, std::size_t secretLen, bool copy,
                                            Derive derive, Copy keep) {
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
int QuicConnection::Callbacks::secret(gnutls_session_t session,
                                      gnutls_record_encryption_level_t gtlsLevel,
                                      const void* rxSecret, const void* txSecret,
                                      size_t secretLen) {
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

// Keys the workers may still be using are freed once the batches submitted
// until now are done, without waiting for them here.
void QuicConnection::Callbacks::deleteAead(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx,
                                           void* ud) {
  auto* c = self(ud);
  // The copy stood for these keys: a context made later at the same address
  // must not pass for them.
  if (c->sealKeys_ && c->sealKeys_->copyOf == ctx->native_handle) c->sealKeys_.reset();
  if (!c->lane_) return ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, ud);
  c->lane_->retire([keys = *ctx]() mutable { ngtcp2_crypto_aead_ctx_free(&keys); });
  ctx->native_handle = nullptr;
}

void QuicConnection::Callbacks::deleteCipher(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx,
                                             void* ud) {
  auto* c = self(ud);
  if (!c->lane_) return ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, ctx, ud);
  // The helper reads neither the connection nor the user data.
  c->lane_->retire([keys = *ctx]() mutable {
    ngtcp2_crypto_delete_crypto_cipher_ctx_cb(nullptr, &keys, nullptr);
  });
  ctx->native_handle = nullptr;
}

int QuicConnection::Callbacks::statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                              void* ud) {
  self(ud)->resetReceived_ = true;
  return 0;
}

int QuicConnection::Callbacks::pathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                                              ngtcp2_path_validation_result res, void* ud) {
  self(ud)->pathValidated(toEndpoint(path->local), toEndpoint(path->remote),
                          res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  return 0;
}

ngtcp2_callbacks QuicConnection::Callbacks::table(bool server) {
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
  cb.dcid_status = dcidStatus;
  cb.acked_stream_data_offset = acked;
  cb.stream_open = streamOpen;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.extend_max_stream_data = extendStreamData;
  cb.extend_max_local_streams_bidi = extendStreams;
  cb.recv_stateless_reset = statelessReset;
  cb.path_validation = pathValidation;
  return cb;
}

namespace {
// ngtcp2's own log, one line per call; `userData` is the connection's.
void quicLog(void* userData, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  auto* c = static_cast<QuicConnection*>(userData);
  c->logQuic(std::string_view(line, std::min<std::size_t>(std::size_t(n), sizeof line - 1)));
}
}  // namespace

void QuicConnection::logQuic(std::string_view line) {
  host_->log(LogLevel::debug, "quic: " + std::string(line));
}

void QuicConnection::Callbacks::settings(ngtcp2_settings& s, const QuicConfig& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowNs();
  if (cfg.logQuicInternals) s.log_printf = quicLog;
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

void QuicConnection::Callbacks::params(ngtcp2_transport_params& p, const QuicConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.streamWindow;
  p.initial_max_stream_data_bidi_remote = cfg.streamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.connectionWindow;
  p.initial_max_streams_bidi = 128;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idleTimeout.count()) * NGTCP2_MILLISECONDS;
  // Spare ids for the dialer to move to another path with (from a relay to
  // a direct path): every path tried takes one, and the peer's new ones
  // arrive only while the old path works, which a NAT that changed its
  // mapping may have ended (ngtcp2 keeps at most 8).
  p.active_connection_id_limit = 8;
  p.disable_active_migration = 0;
}

}  // namespace peernet::detail
