/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS, as dialer or acceptor, from its first packet
 * until its ids are taken back from the host. dial and acceptFirst build it, then receive and
 * onTimer feed ngtcp2 packets and time and turn its error codes into a close. The state goes from
 * handshaking to established, to closing or draining, and to finished, though it may skip steps;
 * fail records the reason before the state changes. A dialer moves between relay and socket
 * through tryPath, whose outcome arrives in pathValidated. Other threads read copies kept under
 * snapshotMutex_ and atomic counters.
 */
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/QuicInternal.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Tls.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <utility>

namespace peernet::detail {

namespace {
constexpr std::size_t kMaxReason = 512;
// How often and how long a dialer that moved pings, at least.
constexpr std::uint64_t kFollowPingGap = 20 * NGTCP2_MILLISECONDS;
constexpr std::uint64_t kFollowPingTime = 2 * NGTCP2_SECONDS;

ngtcp2_cid randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLength;
  randomBytes(cid.data, kCidLength);
  return cid;
}

// Copies the reason text, so the result does not depend on memory the library owns. Any type other
// than an application close or an idle timeout counts as a transport close.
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
}  // namespace

// Nanoseconds since the steady clock's own epoch. armTimer turns ngtcp2's expiry back into a
// steady_clock time point, which works only because every timestamp handed to ngtcp2 here comes
// from this same clock.
std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

QuicConfig QuicConfig::from(const EndpointOptions& options) {
  QuicConfig c;
  c.idleTimeout = options.idleTimeout;
  c.keepAlive = options.keepAlive;
  c.handshakeTimeout = options.handshakeTimeout;
  c.measureQuicTime = options.measureQuicTime;
  c.logQuicInternals = options.logQuicInternals && options.log;
  // The ceilings are never below the starting windows, even where the options ask for less. The
  // send buffer then gets one and a half times the largest stream window: 16 MiB gives 24 MiB,
  // unless sendBufferLimit is larger still.
  c.maxStreamWindow = std::max(c.streamWindow, options.maxStreamWindow);
  c.maxConnectionWindow = std::max(c.connectionWindow, options.maxConnectionWindow);
  c.maxSendBuffer =
      std::max<std::size_t>(c.sendBufferLimit, c.maxStreamWindow + c.maxStreamWindow / 2);
  return c;
}

QuicConnection::QuicConnection(std::shared_ptr<QuicHost> host, asio::any_io_executor strand,
                               bool server)
    : host_(std::move(host)),
      strand_(strand),
      server_(server),
      ref_(std::make_unique<ConnRef>()),
      timer_(strand),
      stateSignal_(std::make_shared<Signal>(strand)),
      streamsSignal_(strand),
      stackClock_(host_->config().measureQuicTime) {
  // The TLS session's user pointer leads to `ref`, and from there back to this object. It has a
  // heap block of its own, so the addresses given to GnuTLS and ngtcp2 stay put.
  ref_->self = this;
  ref_->ref.user_data = ref_.get();
  ref_->ref.get_conn = &Callbacks::getConn;
}

// The workers may still be sealing this connection's batches: what those
// read (streams, keys, the lane) they hold, or the lane frees once done.
QuicConnection::~QuicConnection() {
  // ngtcp2 only borrows the TLS session it was handed, so the connection goes first and the
  // session after it. Either may be null when setting up failed half way.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

std::shared_ptr<QuicConnection> QuicConnection::dial(std::shared_ptr<QuicHost> host,
                                                     asio::any_io_executor strand,
                                                     asio::ip::udp::endpoint remote,
                                                     NodeId expected, std::string alpn,
                                                     std::shared_ptr<Relay> via) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(host, strand, false));
  c->expected_ = expected;
  c->alpn_ = std::move(alpn);
  c->remote_ = remote;
  c->local_ = host->localEndpoint();
  c->relay_ = via;
  // A relay's relayed address serves as the local end of the path. That is how ngtcp2, which knows
  // only address pairs, can tell a path through a relay from one through the socket, and one relay
  // from another.
  c->ref_->setPath(via ? c->localFor(via) : c->local_, c->remote_);
  ngtcp2_settings settings;
  Callbacks::settings(settings, host->config());
  ngtcp2_transport_params params;
  Callbacks::params(params, host->config());
  // A client makes up the server's first connection id as well as its own. Only its own is
  // registered below, since that is the one the server's packets will carry.
  auto dcid = randomCid(), scid = randomCid();
  auto callbacks = Callbacks::table(false);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->ref_->path, NGTCP2_PROTO_VER_V1,
                                  &callbacks, &settings, &params, nullptr, c.get());
  if (rv != 0) throw Error(Error::Kind::connect, std::string("QUIC: ") + ngtcp2_strerror(rv));
  // Needs conn_, which it hands the TLS session to. Registering comes last, so a throw from here
  // leaves the host with no id that leads to a half-built connection.
  c->setupTls(false);
  c->registerCid(scid.data, scid.datalen);
  return c;
}

std::shared_ptr<QuicConnection> QuicConnection::acceptFirst(std::shared_ptr<QuicHost> host,
                                                            asio::any_io_executor strand,
                                                            asio::ip::udp::endpoint remote,
                                                            std::span<const std::uint8_t> packet,
                                                            std::shared_ptr<Relay> via) {
  ngtcp2_pkt_hd hd;
  // Anything that cannot open a new connection ends here with nullptr, before any state is made
  // for it. Later failures return nullptr too, rather than throw as dial does.
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return nullptr;
  std::shared_ptr<QuicConnection> c(new QuicConnection(host, strand, true));
  c->remote_ = remote;
  c->local_ = host->localEndpoint();
  c->relay_ = via;
  c->ref_->setPath(via ? c->localFor(via) : c->local_, c->remote_);
  ngtcp2_settings settings;
  Callbacks::settings(settings, host->config());
  ngtcp2_transport_params params;
  Callbacks::params(params, host->config());
  // The client compares this with the id it made up for its first packet, and gives up the
  // handshake if they differ.
  params.original_dcid = hd.dcid;
  auto scid = randomCid();
  // The reset token is computed from the host's secret and the connection id, so it can be
  // computed again from those two when the connection itself is gone.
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
  // Two ids lead here: the one we chose, and the one the client made up, which it keeps using
  // until it has seen ours. Without the second, its repeated or further first packets would not
  // find this connection.
  c->registerCid(scid.data, scid.datalen);
  c->registerCid(hd.dcid.data, hd.dcid.datalen);
  return c;
}

void QuicConnection::setupTls(bool server) {
  // QUIC has no end-of-early-data message, hence the flag on both sides. The server also keeps
  // GnuTLS from sending session tickets of its own accord.
  unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  auto check = [](int rv, const char* what) {
    if (rv < 0)
      throw Error(Error::Kind::connect, std::string("TLS ") + what + ": " + gnutls_strerror(rv));
  };
  check(gnutls_init(&tls_, flags), "init");
  check(gnutls_priority_set(tls_, host_->tlsIdentity().priority()), "priority");
  if (server)
    check(ngtcp2_crypto_gnutls_configure_server_session(tls_), "configure");
  else
    check(ngtcp2_crypto_gnutls_configure_client_session(tls_), "configure");
  // QUIC protects its packets itself, so the secrets of each handshake stage are passed out of
  // GnuTLS through this callback instead of being used for TLS records.
  gnutls_handshake_set_secret_function(tls_, &Callbacks::secret);
  check(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, host_->tlsIdentity().credentials()),
        "credentials");
  // Both sides must prove a node id, so the server insists on a client certificate too; verifyPeer
  // takes the id from it.
  if (server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(tls_, &Callbacks::verify);
  // `protos` points into the strings of `names`, which therefore has to live, unchanged, until the
  // call below. The server offers all the host's protocols and its order decides; the dialer
  // offers just one. Without a match the handshake fails.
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
  // Runs during the handshake. Only a dialer has an expected id, so an acceptor takes whichever
  // Ed25519 key the peer proves. On failure the text is kept in failureText_, which the close that
  // follows prefers to the library's own wording; on success remoteId_ is set, which established()
  // relies on.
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
  // The key is kept as well as registered, so that finishNow can take back each id it finds in
  // cids_. shared_from_this requires that a shared_ptr already owns the connection, so this cannot
  // be called from the constructor.
  auto key = cidKey(data, len);
  cids_.push_back(key);
  host_->addConnectionId(key, shared_from_this());
}

void QuicConnection::established() {
  // Later calls do nothing, so the host hears of the connection once. The snapshot time is set to
  // 0 to force an update, and the paths are there to read before the host and the waiters are
  // told.
  if (state_ != State::handshaking) return;
  state_ = State::established;
  auto keepAlive = host_->config().keepAlive;
  if (keepAlive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(keepAlive.count()) * NGTCP2_MILLISECONDS);
  snapshotAt_ = 0;
  updateSnapshot();
  if (host_->logs())
    host_->log(LogLevel::debug, std::string(server_ ? "accepted " : "connected to ") +
                                    remoteId_->shortString() + " at " + addressText(remote_) +
                                    " for " + alpn_);
  host_->connectionEstablished(shared_from_this());
  stateSignal_->notify();
}
void QuicConnection::receive(std::span<const std::uint8_t> packet,
                             const asio::ip::udp::endpoint& from, std::uint64_t ts,
                             const OpenResult* opened, const std::uint8_t* plaintext,
                             const std::shared_ptr<Relay>& via) {
  countOne(packetsReceived_);
  switch (state_) {
    case State::finished:
    case State::draining:
      return;
    case State::closing:
      // Answer a peer that keeps sending with our close, ever more rarely.
      ++packetsInClosing_;
      // True for powers of two only: the 1st, 2nd, 4th and 8th packets are answered, while for the
      // 5th, 5 & 4 is 4 and nothing is sent. Two ends that are both closing thus cannot keep each
      // other busy.
      if ((packetsInClosing_ & (packetsInClosing_ - 1)) == 0) sendClose();
      return;
    default:
      break;
  }
  // The path it came on: ngtcp2 compares it with the paths it knows (and
  // copies it when it is new), so a packet from another address, or through
  // another relay, is a peer moving or probing.
  const auto& local = via ? localFor(via) : local_;
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(from.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  Opening open{opened, plaintext};
  int rv;
  protectedHere = 0;
  {
    // Plaintext that was opened ahead is offered for this one read only, and the scope ends before
    // the result is looked at. A packet that failed to open is passed as null, which leaves ngtcp2
    // to deal with it in the ordinary way.
    OpeningScope scope(opened && opened->opened ? &open : nullptr);
    StackClock::Call timed(stackClock_);
    rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), ts);
  }
  if (open.plaintextUsed) countOne(openedByReceiver_);
  if (protectedHere && host_->opensOnWorker()) countOne(protectionFallbacks_, protectedHere);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    // The peer has closed, so nothing is sent back. A stateless reset ends up here as well but
    // carries no close frame, so its reason is put in by hand.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    CloseInfo info = closeInfoFrom(ccerr, true);
    if (resetReceived_) info = CloseInfo{CloseInfo::Kind::reset, true, 0, "stateless reset"};
    enterDraining(std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    // ngtcp2 wants the connection gone without a word to the peer, so there is no closing period:
    // the reason is recorded and the connection finishes at once.
    fail(CloseInfo{CloseInfo::Kind::transport, false, 0,
                   failureText_.empty() ? "connection dropped" : failureText_});
    finishNow();
    return;
  }
  closeWithLibraryError(rv);
}

void QuicConnection::closeWithLibraryError(int liberr) {
  // A connection that is already closing keeps its first reason and its first close packet.
  if (state_ != State::handshaking && state_ != State::established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  // The most telling text wins: what verifyPeer noted, then the name of the TLS alert, then
  // ngtcp2's wording. It stays on this side; the peer is sent the error code with an empty reason.
  std::string text = failureText_;
  if (text.empty() && liberr == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(conn_);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    text = "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : "");
  }
  if (text.empty()) text = ngtcp2_strerror(liberr);
  // Comes before writeClose, which sets the state to closing: fail and logClose have to see
  // whether the handshake was still going on.
  fail(CloseInfo{CloseInfo::Kind::transport, false, ccerr.error_code, text});
  writeClose(ccerr);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (state_ != State::handshaking && state_ != State::established) return;
  // Cuts at 512 bytes, not characters, which keeps the reason well within the single packet a
  // close is written to.
  if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  fail(CloseInfo{kind, false, code, std::string(reason)});
  writeClose(ccerr);
}

bool QuicConnection::updateKeys() {
  // False when the connection is not up or ngtcp2 refuses, as it does while an earlier update is
  // still unconfirmed. The peer learns of new keys from a packet sealed with them, hence the
  // flush.
  if (state_ != State::established) return false;
  if (ngtcp2_conn_initiate_key_update(conn_, nowNs()) != 0) return false;
  scheduleFlush();
  return true;
}

void QuicConnection::shutdown() {
  // Finishes without waiting out the closing period. When the connection is already closing or
  // draining, close does nothing and this only cuts that period short.
  close(0, "", CloseInfo::Kind::endpointClosed);
  finishNow();
}

void QuicConnection::writeClose(const ngtcp2_connection_close_error& ccerr) {
  state_ = State::closing;
  timerExpiry_ = UINT64_MAX;  // nothing is due until the close is written
  closingDeadline_ = UINT64_MAX;
  // With no worker sealing, the close is written before this returns, so the caller's reason text
  // is still there to point at. In the other case below, the caller's text may be gone by the time
  // of writing, and is copied.
  if (!lane_ || !lane_->busy()) {
    pendingClose_ = std::make_unique<ngtcp2_connection_close_error>(ccerr);
    writeCloseNow();
    return;
  }
  // The close is sealed on this thread, with keys a worker may be using.
  pendingClose_ = std::make_unique<ngtcp2_connection_close_error>(ccerr);
  if (ccerr.reason && ccerr.reasonlen) {
    pendingCloseReason_.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    pendingClose_->reason = reinterpret_cast<std::uint8_t*>(pendingCloseReason_.data());
  }
  // The weak pointer keeps a waiting close from prolonging the connection's life, and the post
  // brings the writing back to the strand, where the state is kept.
  lane_->whenIdle([weak = weak_from_this(), strand = strand_] {
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->writeCloseNow();
    });
  });
}

void QuicConnection::writeCloseNow() {
  // While the close waited for the lane, finishNow may have run; it clears pendingClose_ and sets
  // the state to finished, and then nothing is written.
  if (!pendingClose_ || state_ != State::closing) return;
  auto ccerr = std::move(pendingClose_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  closePacket_.resize(kMaxUdpPayload);
  ngtcp2_ssize n;
  {
    SealingScope scope(this, false);
    writingStream_ = nullptr;
    n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, closePacket_.data(),
                                           closePacket_.size(), ccerr.get(), nowNs());
  }
  if (n > 0) {
    closePacket_.resize(std::size_t(n));
    // ngtcp2 chooses the path. It is remembered with the packet, so that repeats from receive go
    // the same way without asking ngtcp2 to write again.
    closeTo_ = toEndpoint(ps.path.remote);
    closeVia_ = relayAt(toEndpoint(ps.path.local));
  } else {
    // Nothing could be written. An empty packet makes sendClose return at once, but the closing
    // period still runs and ends the connection.
    closePacket_.clear();
  }
  sendClose();
  // Three probe timeouts, as QUIC prescribes, to catch packets still on their way: with a probe
  // timeout of 100 ms the connection finishes after 300 ms.
  closingDeadline_ = nowNs() + 3 * ngtcp2_conn_get_pto(conn_);
  timerExpiry_ = UINT64_MAX;  // re-armed for the deadline, whatever was armed
  armTimer();
}

void QuicConnection::sendClose() {
  if (closePacket_.empty() || state_ != State::closing) return;
  closeUnsent_ = !host_->sendPackets(closeTo_, closePacket_.data(), closePacket_.size(),
                                     closePacket_.size(), closeVia_.get());
  if (!closeUnsent_) countOne(packetsSent_);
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
  // fail comes first, since it tells a failed handshake from a lost connection by the state.
  fail(info);
  state_ = State::draining;
  closingDeadline_ = nowNs() + 3 * ngtcp2_conn_get_pto(conn_);
  timerExpiry_ = UINT64_MAX;  // re-armed for the deadline, whatever was armed
  armTimer();
}

void QuicConnection::fail(const CloseInfo& info) {
  // Told once for each incoming connection, as closeInfo_ is still empty only the first time, and
  // not when our own endpoint is shutting down.
  if (!closeInfo_ && server_ && state_ == State::handshaking &&
      info.kind != CloseInfo::Kind::endpointClosed)
    host_->incomingHandshakeFailed(remote_, info);
  // The first reason stays; a later call fails the pending work with that one, not with its own.
  // closeSnapshot_ may have been filled already by noteClosing, and is then left alone.
  if (!closeInfo_) {
    if (host_->logs()) logClose(info);
    closeInfo_ = info;
    std::lock_guard lock(snapshotMutex_);
    if (!closeSnapshot_) closeSnapshot_ = info;
  }
  failPending(*closeInfo_);
  if (trying_) endTry({false, "connection closed: " + closeInfo_->describe()});
  stateSignal_->notify();
}

void QuicConnection::logClose(const CloseInfo& info) {
  // A failed handshake is a warning whichever side ended it, except when our endpoint closes.
  // Afterwards it depends on who closed and why: our own application close with code 0 is debug,
  // the peer's with code 0 is info, and so is ours with code 5.
  if (state_ == State::handshaking) {
    if (info.kind == CloseInfo::Kind::endpointClosed) return;
    host_->log(LogLevel::warning, (server_ ? "incoming handshake from " : "handshake with ") +
                                      addressText(remote_) + " failed: " + info.describe());
    return;
  }
  LogLevel level = LogLevel::warning;  // protocol errors, resets
  if (info.kind == CloseInfo::Kind::endpointClosed ||
      (info.kind == CloseInfo::Kind::application && info.code == 0 && !info.byPeer))
    level = LogLevel::debug;  // our own, ordinary close
  else if (info.kind == CloseInfo::Kind::application || info.kind == CloseInfo::Kind::idleTimeout)
    level = LogLevel::info;
  host_->log(level, "connection with " + peerText() + " at " + addressText(remote_) +
                        " closed: " + info.describe());
}

void QuicConnection::failPending(const CloseInfo& info) {
  auto lost = [&] { return Error(Error::Kind::connectionLost, info.describe(), info); };
  // Wakes both the readers and the writers of a stream. An error already set is kept, and a stream
  // whose end has arrived gets no read error, so its reader still sees an ordinary end. The
  // receive side is shared with other threads and changes under rxMutex.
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
  // May be called again from any closing route; only the first call counts. With the ids and reset
  // tokens removed the host has no key left that leads here, and it is told last, when the streams
  // are gone as well.
  if (state_ == State::finished) return;
  state_ = State::finished;
  pendingClose_.reset();
  timer_.cancel();
  timerExpiry_ = UINT64_MAX;
  for (auto& cid : cids_) host_->removeConnectionId(cid);
  cids_.clear();
  for (auto& token : resetTokens_) host_->removeResetToken(token);
  resetTokens_.clear();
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
  // Say the timer is set for 100. A need at 150 returns above, and the firing at 100 arms it
  // again; a need at 80 replaces it. The handler compares its own time with timerExpiry_, because
  // one that is already posted cannot be cancelled and must do nothing once it has been replaced.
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
    // The closing deadline is kept here, not in ngtcp2, which is not asked for its expiry any more
    // in these states.
    if (nowNs() < closingDeadline_) {
      armTimer();
      return;
    }
    finishNow();
    return;
  }
  auto now = nowNs();
  // Has to come before the expiry is read, as it may change the keep-alive timeout, which is part
  // of that expiry.
  endFollowPings(now);
  if (now < ngtcp2_conn_get_expiry(conn_)) {  // armed for an earlier deadline that moved
    armTimer();
    return;
  }
  int rv;
  {
    StackClock::Call timed(stackClock_);
    rv = ngtcp2_conn_handle_expiry(conn_, now);
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // Nothing is sent on an idle timeout, since the peer is taken to be gone; the handshake
    // timeout below is treated alike.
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
  // Handling the expiry only marks what is due, such as a probe or a lost packet's data; it leaves
  // when flushed.
  flush();
}
void QuicConnection::updateSnapshot() {
  if (!conn_ || state_ == State::finished) return;
  // A move shows at once; the round trip only now and then.
  bool moved = followPath();
  auto now = nowNs();
  // At most one update in 50 ms, unless the path moved or snapshotAt_ is 0, which callers set to
  // force one.
  if (!moved && snapshotAt_ && now - snapshotAt_ < 50 * NGTCP2_MILLISECONDS) return;
  snapshotAt_ = now;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  std::vector<PathInfo> paths;
  paths.push_back(
      describePath(relay_, remote_, true, double(stat.smoothed_rtt) / double(NGTCP2_MILLISECONDS)));
  // Its round trip is not known before it is answered.
  if (trying_) paths.push_back(describePath(trying_->relay, trying_->remote, false, 0));
  {
    std::lock_guard lock(snapshotMutex_);
    pathSnapshot_ = std::move(paths);
  }
  // The flag outlives followPath because tryPath calls that too, and a move noticed there would
  // otherwise never be reported. The host is called with the lock released, so it can read paths()
  // from inside.
  if (std::exchange(movedUnshown_, false)) host_->pathMoved(shared_from_this());
}

std::string QuicConnection::peerText() const { return remoteId_ ? remoteId_->shortString() : "?"; }

PathInfo QuicConnection::describePath(const std::shared_ptr<Relay>& via,
                                      const asio::ip::udp::endpoint& remote, bool selected,
                                      double rttMs) const {
  PathInfo p;
  p.selected = selected;
  p.rttMs = rttMs;
  p.isRelay = via != nullptr;
  p.isDirectIp = !via;
  p.remoteAddress = via ? via->describe() + " via " + addressText(remote) : addressText(remote);
  return p;
}

std::shared_ptr<Relay> QuicConnection::relayAt(const asio::ip::udp::endpoint& local) const {
  // Null stands for the socket itself, as it does wherever a relay pointer is passed in this
  // class.
  if (local == local_) return nullptr;
  for (const auto& r : routes_)
    if (r.local == local) return r.relay;
  // Not a path of ours: ngtcp2 only writes for paths it was given, so this
  // cannot happen; the socket is the one way out left.
  return nullptr;
}

const asio::ip::udp::endpoint& QuicConnection::localFor(const std::shared_ptr<Relay>& via) {
  // Each relay gets one entry, with its address as it was when first used. relayAt finds the relay
  // again by that address, so the two have to agree for a path to be recognised.
  for (const auto& r : routes_)
    if (r.relay == via) return r.local;
  routes_.push_back({via, via->relayedAddress()});
  return routes_.back().local;
}

bool QuicConnection::followPath() {
  // ngtcp2 decides which path is current, for instance when the peer moves. This compares that
  // path with the one last noted and takes it over, returning true only on a change.
  const ngtcp2_path* path = ngtcp2_conn_get_path(conn_);
  auto remote = toEndpoint(path->remote);
  auto local = toEndpoint(path->local);
  if (remote == remote_ && local == (relay_ ? localFor(relay_) : local_)) return false;
  auto via = relayAt(local);
  if (host_->logs())
    host_->log(LogLevel::info, "connection with " + peerText() + " moved to " +
                                   describePath(via, remote, true, 0).remoteAddress);
  remote_ = remote;
  relay_ = std::move(via);
  movedUnshown_ = true;
  return true;
}

void QuicConnection::tryPath(std::shared_ptr<Relay> via, asio::ip::udp::endpoint remote,
                             PathDone done) {
  // Only one path is tried at a time: the earlier try ends as failed before this one is even
  // checked. Every refusal reaches `done` through the strand, never from inside this call.
  if (trying_) endTry({false, "another path is being tried"});
  auto refuse = [&](std::string why) {
    asio::post(strand_, [done = std::move(done), why = std::move(why)] {
      done({false, why, false});
    });
  };
  if (server_) return refuse("only the dialer moves a connection");
  if (state_ != State::established) return refuse("connection not established");
  followPath();
  // The form the socket sends to, and sees the peer's packets come from.
  if (!via) remote = forSocket(remote, local_.address().is_v6());
  auto local = via ? localFor(via) : local_;
  // Going from a relay to the socket, or to another relay, is a move. Another remote address from
  // the same local one is refused.
  if (local == (relay_ ? localFor(relay_) : local_)) {
    if (remote == remote_) return refuse("already on that path");
    return refuse("a move needs another local address (another relay, or the socket)");
  }
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  int rv;
  {
    StackClock::Call timed(stackClock_);
    rv = ngtcp2_conn_initiate_migration(conn_, &path, nowNs());
  }
  if (rv != 0) {
    return refuse(rv == NGTCP2_ERR_CONN_ID_BLOCKED ? "no spare connection id from the peer yet"
                                                   : std::string("QUIC: ") + ngtcp2_strerror(rv));
  }
  if (host_->logs())
    host_->log(LogLevel::debug, "connection with " + peerText() + " tries " +
                                    describePath(via, remote, false, 0).remoteAddress);
  // pathValidated recognises the try by exactly these two addresses, which is why `remote` was
  // brought into the socket's form before it was given to ngtcp2.
  trying_ = PathTry{std::move(via), local, remote, std::move(done)};
  snapshotAt_ = 0;
  updateSnapshot();
  scheduleFlush();
}

void QuicConnection::pathValidated(const asio::ip::udp::endpoint& local,
                                   const asio::ip::udp::endpoint& remote, bool ok) {
  // The server validates a client that moved, and falls back to the old
  // path by itself when that fails.
  snapshotAt_ = 0;
  // Any other path, such as one a server checks after its client moved, belongs to no try and only
  // refreshes the snapshot.
  if (trying_ && trying_->local == local && trying_->remote == remote) {
    if (ok) pingWhileThePeerFollows();
    endTry(ok ? PathResult{true, {}} : PathResult{false, "the peer did not answer on that path"});
    return;
  }
  updateSnapshot();
}

// ngtcp2 moves a server to the dialer's new path on a non-probing packet
// there, but not while it is still checking that path itself. Such a check
// can be under way when the dialer goes back to a path it left a moment
// ago: having followed the earlier move, the server checks the old path
// too, and the dialer drops the challenges that come there (not its
// current path), so that check ends only by timing out. Packets sent before
// then leave the server sending on the path left behind, and an idle dialer
// would send the next one only at its keep-alive, seconds later.
void QuicConnection::pingWhileThePeerFollows() {
  if (!conn_ || state_ != State::established) return;
  // The keep-alive is never quicker than one probe timeout or 20 ms. It lasts for 20 probe
  // timeouts, but at least 2 s: 30 ms would give 600 ms, so 2 s holds, while 200 ms gives 4 s.
  auto pto = ngtcp2_conn_get_pto(conn_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, std::max<ngtcp2_duration>(pto, kFollowPingGap));
  // Well past the server's check, which ends after three of its probe
  // timeouts.
  followPingsUntil_ = nowNs() + std::max<std::uint64_t>(20 * pto, kFollowPingTime);
}

void QuicConnection::endFollowPings(std::uint64_t now) {
  // Zero means that no such pings are running. Once their time is over, the keep-alive from the
  // configuration is put back.
  if (!followPingsUntil_ || now < followPingsUntil_) return;
  followPingsUntil_ = 0;
  auto keepAlive = host_->config().keepAlive;
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, keepAlive.count() > 0
                 ? static_cast<ngtcp2_duration>(keepAlive.count()) * NGTCP2_MILLISECONDS
                 : 0);
}

void QuicConnection::endTry(PathResult result) {
  // Needs a try under way. The callback is taken out first, and trying_ is cleared before the
  // snapshot is made, so the path that was tried is no longer listed when `done` runs.
  auto done = std::move(trying_->done);
  // A dialer tries many paths that do not open (hole punching): whoever
  // asked logs what the tries came to.
  if (!result.moved && host_->logs())
    host_->log(LogLevel::debug,
               "connection with " + peerText() + " stays on its path; " +
                   describePath(trying_->relay, trying_->remote, false, 0).remoteAddress +
                   " failed: " + result.reason);
  trying_.reset();
  snapshotAt_ = 0;
  updateSnapshot();
  // Not from inside ngtcp2's callback: `done` may act on the connection.
  if (done)
    asio::post(strand_, [done = std::move(done), result = std::move(result)] { done(result); });
}

void QuicConnection::noteClosing(const CloseInfo& info) {
  // Fills only the copy that other threads read: closeInfo() and paths() show the close at once,
  // while the connection's own state changes later, through fail.
  std::lock_guard lock(snapshotMutex_);
  if (!closeSnapshot_) closeSnapshot_ = info;
}

std::optional<CloseInfo> QuicConnection::closeInfo() const {
  std::lock_guard lock(snapshotMutex_);
  return closeSnapshot_;
}

ConnectionStats QuicConnection::stats() const {
  // Each counter is read by itself, without a lock, so the figures are good for statistics but
  // need not belong to one and the same moment.
  ConnectionStats s;
  s.packetsSent = packetsSent_.load(std::memory_order_relaxed);
  s.packetsReceived = packetsReceived_.load(std::memory_order_relaxed);
  s.quicTime = stackClock_.total();
  s.packetsOpenedByReceiver = openedByReceiver_.load(std::memory_order_relaxed);
  s.packetsSealedByWorkers = sealedByWorkers_.load(std::memory_order_relaxed);
  s.protectionFallbacks = protectionFallbacks_.load(std::memory_order_relaxed);
  s.peakUnreadBytes = peakUnread_.load(std::memory_order_relaxed);
  s.peakUnackedBytes = peakUnacked_.load(std::memory_order_relaxed);
  return s;
}

std::size_t QuicConnection::probeTimeouts() const {
  // Reads ngtcp2's state directly and takes no lock, so unlike stats() it belongs on the strand.
  // The count is of probe timeouts in a row, and starts again once the peer acknowledges
  // something.
  if (!conn_ || state_ == State::finished) return 0;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.pto_count;
}

std::vector<PathInfo> QuicConnection::paths() const {
  // A closed connection has no paths, even though the last snapshot is still stored.
  std::lock_guard lock(snapshotMutex_);
  if (closeSnapshot_) return {};
  return pathSnapshot_;
}

}  // namespace peernet::detail
