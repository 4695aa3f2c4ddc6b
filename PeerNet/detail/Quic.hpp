#pragma once

// The QUIC connection: the one place that speaks to ngtcp2 (and to the TLS
// session it drives), so that moving to another ngtcp2 API touches this file
// and the Quic*.cpp files alone (with Sealer.*, which finishes 1-RTT packets
// on a worker thread). Everything here runs on the endpoint's strand.

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/PacketBuffer.hpp>
#include <PeerNet/detail/QuicPackets.hpp>
#include <PeerNet/detail/Relay.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <PeerNet/detail/StackClock.hpp>
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
typedef struct gnutls_session_int* gnutls_session_t;

namespace peernet::detail {

class TlsIdentity;
class QuicConnection;
class Sealer;
class SealLane;
class SealKeys;
struct SealJob;
class OpenKeys;
struct OpenResult;

constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kBatchPackets = 44;  // 44 x 1452 stays under the 64 KiB GSO limit

std::uint64_t nowNs();

// Tuning shared by every connection of an endpoint. The windows and the send
// buffer bound what one stream holds in memory so that a node's footprint
// does not depend on how long a transfer runs. They start at 4 MiB received
// and unread, 6 MiB written and unacknowledged: 4 MiB in flight carries
// 400 MB/s at a 10 ms round trip. A larger fixed receive window was a few
// percent faster on loopback, but a slow reader then kept it full where a
// fast one seldom filled it, and a node's memory came to depend on its disk.
// Twice both (8/12 MiB windows, a 12 MiB send buffer) was a tenth faster
// between two processes, but a file transfer's peak memory then kept growing
// for seconds, so that a long one held a sixth more than a short one. The
// send buffer is the larger: it keeps the window full while acknowledgements
// come back. ngtcp2 doubles a window only when its reader emptied it within
// two round trips, up to the maxima, so a slow reader keeps the small one;
// the send buffer follows the credit the peer gave, up to maxSendBuffer.
struct QuicConfig {
  static QuicConfig from(const EndpointOptions& options);

  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{10'000};
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::uint64_t streamWindow = 4u << 20;  // initial, grows up to maxStreamWindow
  std::uint64_t maxStreamWindow = 4u << 20;
  std::uint64_t connectionWindow = 6u << 20;
  std::uint64_t maxConnectionWindow = 6u << 20;
  std::size_t sendBufferLimit = 6u << 20;  // bytes written but not yet acknowledged, per stream
  std::size_t maxSendBuffer = 6u << 20;
  bool measureQuicTime = false;
  bool logQuicInternals = false;
};

// What a connection needs from its endpoint.
class QuicHost {
 public:
  virtual ~QuicHost() = default;
  // Sends `size` bytes as datagrams of `segment` bytes each (the last may be
  // shorter), straight from the socket or, for a relayed path, through `via`.
  // False when the socket buffer is full: retry once writable.
  virtual bool sendPackets(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                           std::size_t size, std::size_t segment, Relay* via) = 0;
  virtual void notifyWhenWritable(std::shared_ptr<QuicConnection> connection) = 0;
  virtual void addConnectionId(const std::string& cid, std::shared_ptr<QuicConnection> c) = 0;
  virtual void removeConnectionId(const std::string& cid) = 0;
  // The stateless reset tokens the peer gave for the ids this side sends to:
  // a datagram ending in one of them may be that peer saying it lost the
  // connection, though it carries no id of ours.
  virtual void addResetToken(const std::string& token, std::shared_ptr<QuicConnection> c) = 0;
  virtual void removeResetToken(const std::string& token) = 0;
  // The handshake is confirmed: the peer proved its key.
  virtual void connectionEstablished(std::shared_ptr<QuicConnection> connection) = 0;
  // Nothing more will be sent or received: forget the connection.
  virtual void connectionFinished(std::shared_ptr<QuicConnection> connection) = 0;
  // An incoming connection failed before its handshake was done.
  virtual void incomingHandshakeFailed(const asio::ip::udp::endpoint&, const CloseInfo&) {}
  // A connection's current path changed.
  virtual void pathMoved(std::shared_ptr<QuicConnection>) {}
  // The endpoint's log; `logs()` says whether it goes anywhere.
  virtual bool logs() const { return false; }
  virtual void log(LogLevel, std::string_view) {}
  virtual const std::array<std::uint8_t, 32>& resetSecret() const = 0;
  virtual const TlsIdentity& tlsIdentity() const = 0;
  virtual const std::vector<std::string>& alpns() const = 0;
  virtual asio::ip::udp::endpoint localEndpoint() const = 0;
  virtual const QuicConfig& config() const = 0;
  // Seals and sends 1-RTT packets on threads of its own; null to do it inline.
  virtual Sealer* sealer() { return nullptr; }
  // The batch buffers for packets sealed on the strand (see txBuffer_).
  virtual PacketBufferPool& txBuffers() = 0;
  // Whether received 1-RTT packets may be opened on a worker (see OpenKeys).
  virtual bool opensOnWorker() const { return false; }
};

// Received stream bytes, in buffers of a fixed size.
constexpr std::size_t kRxChunk = 256 * 1024;
using RxChunk = std::unique_ptr<std::uint8_t[]>;

// One direction pair of a QUIC stream, shared by the connection and the
// stream objects the application holds.
struct StreamState {
  explicit StreamState(std::int64_t id, asio::any_io_executor ex)
      : id(id), rxSignal(ex), txSignal(ex) {}
  std::int64_t id;
  // Receiving: bytes in order, not yet read. Written on the strand; a reader
  // takes buffered bytes off any thread, so `rx`, `rxFrontOffset`,
  // `rxTailPublished`, `rxFin`, `rxError` and the fields after them change
  // under `rxMutex` (the strand reads them without it). Every chunk in `rx`
  // is full but the last, of which a reader sees `rxTailPublished` bytes: the
  // strand writes on past them without the lock, and publishes what it wrote
  // once per received batch (taking a lock for every packet cost the strand
  // a tenth of its time).
  std::mutex rxMutex;
  std::deque<RxChunk> rx;
  std::size_t rxFrontOffset = 0;
  std::size_t rxTailPublished = 0;
  bool rxFin = false;
  bool rxStopped = false;
  std::optional<Error> rxError;
  // Bytes read off the strand that flow control has not been told of, and
  // the chunks they emptied, for the strand to reuse.
  std::size_t rxUnreported = 0;
  bool rxReportPosted = false;
  std::vector<RxChunk> rxEmptied;
  // A reader copies bytes out without holding `rxMutex`: while it does, the
  // chunks stay, and a reset or stop leaves dropping them to that reader.
  bool rxTaking = false;
  std::size_t rxTakingBytes = 0;
  bool rxDiscard = false;      // drop what is buffered once the copy is done
  bool rxTakeWaiting = false;  // a reader on the strand waits for that copy
  // Strand only: where it writes (the last chunk of `rx`), how much of that
  // chunk it has written, and a finish not yet published.
  std::uint8_t* rxTail = nullptr;
  std::size_t rxTailWritten = 0;
  bool rxFinPending = false;
  Signal rxSignal;
  bool rxNotifyPending = false;  // in the connection's rxNotify_ (strand only)
  // A reader waiting with an empty buffer: data goes straight into its
  // buffer instead of through `rx`.
  std::span<std::uint8_t> rxDirect;
  std::size_t rxDirectFilled = 0;
  // Sending: chunks from the oldest unacknowledged byte on.
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t txBase = 0;        // stream offset of tx.front()[0]
  std::uint64_t txAcked = 0;       // everything below is acknowledged
  std::uint64_t txSent = 0;        // everything below was handed to QUIC
  std::uint64_t txWritten = 0;     // everything below was written by the application
  std::size_t txReserved = 0;      // room handed out to a writer copying outside the strand
  std::uint64_t txCreditSeen = 0;  // the most the peer let this side send at once
  // A writer waiting for room wakes when txAcked reaches this: acknowledgements
  // come a packet at a time, and waking it for each would cost more than the room.
  std::uint64_t txWakeAt = UINT64_MAX;
  std::size_t txCursorChunk = 0;  // chunk and offset of txSent
  std::size_t txCursorOffset = 0;
  bool finQueued = false;
  bool finSent = false;
  bool txBlocked = false;
  bool queued = false;  // in the connection's send queue
  std::optional<Error> txError;
  Signal txSignal;
};

// How a move to another path ended (QuicConnection::tryPath).
struct PathResult {
  bool moved = false;
  std::string reason;  // why not
  // False where the move was refused before anything was sent (no spare
  // connection id from the peer, say): no try at all.
  bool tried = true;
};
using PathDone = std::function<void(PathResult)>;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  enum class State { handshaking, established, closing, draining, finished };

  // Outgoing: dials `remote` and expects the peer to prove `expected`.
  // With `via`, through that relay, to the peer's address on the far side
  // of it.
  static std::shared_ptr<QuicConnection> dial(std::shared_ptr<QuicHost> host,
                                              asio::any_io_executor strand,
                                              asio::ip::udp::endpoint remote, NodeId expected,
                                              std::string alpn,
                                              std::shared_ptr<Relay> via = nullptr);
  // Incoming: the first packet of a client, which came through `via` when
  // set. Null if it is not an acceptable Initial packet.
  static std::shared_ptr<QuicConnection> acceptFirst(std::shared_ptr<QuicHost> host,
                                                     asio::any_io_executor strand,
                                                     asio::ip::udp::endpoint remote,
                                                     std::span<const std::uint8_t> packet,
                                                     std::shared_ptr<Relay> via = nullptr);
  ~QuicConnection();

  // Feeds one received datagram, which came through `via` when set. Sending
  // happens in flush(). `opened`, when given, is what the worker computed
  // for it with openKeys().
  void receive(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
               std::uint64_t ts, const OpenResult* opened = nullptr,
               const std::uint8_t* plaintext = nullptr, const std::shared_ptr<Relay>& via = {});
  // The worker's copy of the 1-RTT receive keys, once there are any.
  const std::shared_ptr<OpenKeys>& openKeys() const { return openKeys_; }
  // Writes what can be written now, then re-arms the timer.
  void flush();
  void onWritable();

  State state() const { return state_; }
  bool isServer() const { return server_; }
  const std::optional<NodeId>& remoteNodeId() const { return remoteId_; }
  const std::string& alpn() const { return alpn_; }
  // The current path: its remote address, and its relay (null: direct).
  const asio::ip::udp::endpoint& remote() const { return remote_; }
  const std::shared_ptr<Relay>& relay() const { return relay_; }
  // Moves the connection to the path to `remote`, straight from the socket
  // or through `via`, once the peer has answered on it (path validation);
  // streams go on across the move. Until then, and for good if the peer
  // does not answer, the current path stays. Only the dialer moves a
  // connection (the peer follows), and only to a new local address: from a
  // relay to the socket, from the socket to a relay, or between relays.
  // `done` runs on the strand, once; a second try ends the first.
  void tryPath(std::shared_ptr<Relay> via, asio::ip::udp::endpoint remote, PathDone done);
  // Thread-safe copies, for the application's synchronous accessors.
  std::optional<CloseInfo> closeInfo() const;
  void noteClosing(const CloseInfo& info);
  // On the strand.
  const std::optional<CloseInfo>& closeInfoNow() const { return closeInfo_; }
  // The current path, then one being validated, if any.
  std::vector<PathInfo> paths() const;
  // On the strand: probe timeouts in a row that no acknowledgement ended,
  // and the packets received so far, which tell a path that went silent.
  std::size_t probeTimeouts() const;
  std::uint64_t packetsReceived() const { return packetsReceived_.load(std::memory_order_relaxed); }
  ConnectionStats stats() const;

  // The signal notified when the state changes (handshake, close); a dial
  // with several attempts shares one.
  void setStateSignal(std::shared_ptr<Signal> signal) { stateSignal_ = std::move(signal); }
  const std::shared_ptr<Signal>& stateSignal() const { return stateSignal_; }

  void close(std::uint64_t code, std::string_view reason,
             CloseInfo::Kind kind = CloseInfo::Kind::application);
  // Moves to the next 1-RTT keys, as either side may at any time; false
  // when that cannot be now (before the handshake is confirmed, or while
  // the previous update is not yet acknowledged).
  bool updateKeys();
  // Closes at once for the endpoint's own close: no closing period.
  void shutdown();

  // Stream operations, called on the strand by the stream objects.
  asio::awaitable<std::shared_ptr<StreamState>> openBi();
  asio::awaitable<std::shared_ptr<StreamState>> acceptBi();
  // The caller keeps the stream alive while it waits.
  asio::awaitable<void> write(StreamState& s, std::span<const std::uint8_t> data);
  // Large writes copy their bytes outside the strand: reserveWrite waits for
  // room and hands out empty buffers for up to `want` bytes, appendWrite
  // queues them once filled.
  struct WriteReservation {
    std::vector<std::vector<std::uint8_t>> chunks;  // each to be filled to its capacity
    std::size_t bytes = 0;
  };
  asio::awaitable<WriteReservation> reserveWrite(StreamState& s, std::size_t want);
  void appendWrite(StreamState& s, WriteReservation filled);
  asio::awaitable<void> finish(StreamState& s);
  // Waits until the stream can be read. Nothing when bytes are buffered: the
  // reader takes them on its own thread (takeBuffered), not on the strand.
  // Otherwise how many bytes arrived straight in `out`; 0 at the finish.
  asio::awaitable<std::optional<std::size_t>> awaitReadable(StreamState& s,
                                                            std::span<std::uint8_t> out);
  // Off the strand: takes what is buffered, without waiting. Nothing when
  // nothing is (or the stream failed): then awaitReadable decides.
  // `report` tells the caller to post reportConsumed to the strand.
  static std::optional<std::size_t> takeBuffered(StreamState& s, std::span<std::uint8_t> out,
                                                 bool& report);
  void reportConsumed(StreamState& s);
  void queueFin(StreamState& s);
  void resetStream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void stopStream(const std::shared_ptr<StreamState>& s, std::uint64_t code);

  // A line of ngtcp2's own log.
  void logQuic(std::string_view line);

  // ngtcp2 callbacks land here.
  struct Callbacks;
  friend struct Callbacks;

 private:
  QuicConnection(std::shared_ptr<QuicHost> host, asio::any_io_executor strand, bool server);
  void setupTls(bool server);
  bool verifyPeer(gnutls_session_t session);
  void registerCid(const std::uint8_t* data, std::size_t len);
  void established();
  void armTimer();
  void onTimer();
  void scheduleFlush();
  void fail(const CloseInfo& info);
  void logClose(const CloseInfo& info);
  void failPending(const CloseInfo& info);
  // Writes the close once no batch is with the workers (they may be sealing
  // with the keys it is sealed with); the connection is closing from now.
  void writeClose(const ngtcp2_connection_close_error& ccerr);
  void writeCloseNow();
  void sendClose();  // the close packet, again once the socket has room if it had none
  void enterDraining(CloseInfo info);
  void finishNow();
  void closeWithLibraryError(int liberr);
  void updateSnapshot();
  // Paths: the relay a path with this local address goes through (null:
  // the socket), and the local address of a path through `via`.
  std::shared_ptr<Relay> relayAt(const asio::ip::udp::endpoint& local) const;
  const asio::ip::udp::endpoint& localFor(const std::shared_ptr<Relay>& via);
  void pathValidated(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                     bool ok);
  bool followPath();  // remote_ and relay_ from ngtcp2's current path; true if it moved
  void endTry(PathResult result);
  // After a move of its own, the dialer pings often for a while, so that
  // the peer follows even when nothing else is sent (see pathValidated).
  void pingWhileThePeerFollows();
  void endFollowPings(std::uint64_t now);
  std::string peerText() const;  // for the log
  PathInfo describePath(const std::shared_ptr<Relay>& via, const asio::ip::udp::endpoint& remote,
                        bool selected, double rttMs) const;
  void queueStream(StreamState& s);
  bool sendBatch();
  // Gives txBuffer_ back to the host once nothing waits in it.
  void releaseTxBuffer();
  bool writePackets(std::uint64_t ts);
  // Sealing on the worker: the batch being filled goes out, a fresh buffer
  // comes in (false when every buffer is in flight).
  void submitSealed(std::size_t size);
  bool nextSealBuffer();
  void prefetchNextPacket();
  // Puts a 1-RTT payload's stream bytes in place, from the streams' send
  // buffers: ngtcp2 copied placeholders for them. With `job`, the new bytes
  // of the stream being written are left for the worker to copy instead.
  // False when a frame's bytes cannot be found: the packet must not go out.
  // A RESET_STREAM that ngtcp2 wrote on its own fails the stream's writer.
  bool fillStreamData(std::uint8_t* payload, std::size_t length, SealJob* job);
  // The batch being filled keeps the stream whose bytes its jobs point to.
  void holdForBatch(const StreamState& s);
  StreamState* streamFor(std::int64_t id);  // on the strand, while the stream is open
  void consumed(StreamState& s, std::size_t n);
  // What a stream may hold written and unacknowledged: it follows the most
  // credit the peer has given it at once, within the configured bounds.
  std::size_t sendLimit(StreamState& s);
  void noteCredit(StreamState& s);
  // Appends received bytes to a stream's buffer, on the strand; readers see
  // them once published.
  void appendReceived(StreamState& s, const std::uint8_t* data, std::size_t len);
  // Makes what was appended, and a finish after it, visible to readers (the
  // caller holds s.rxMutex).
  static void publishLocked(StreamState& s);
  Error lostError() const;
  // Buffers for stream data, reused: allocating and faulting in fresh
  // memory for every chunk costs more than the copies themselves.
  std::vector<std::uint8_t> takeChunk(std::size_t capacity);
  void recycle(std::vector<std::uint8_t>&& chunk);
  RxChunk takeRxChunk();
  void recycleRx(std::vector<RxChunk>& chunks);

  std::shared_ptr<QuicHost> host_;
  asio::any_io_executor strand_;
  bool server_;
  State state_ = State::handshaking;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint local_;  // the socket's
  std::shared_ptr<Relay> relay_;   // the current path's
  // The relays this connection's paths have gone through, with our address
  // on each, for as long as it lives: a path ngtcp2 still knows may come
  // back.
  struct Route {
    std::shared_ptr<Relay> relay;
    asio::ip::udp::endpoint local;
  };
  std::deque<Route> routes_;  // which keeps addresses in place as it grows
  // A move the dialer asked for, while its path is being validated.
  struct PathTry {
    std::shared_ptr<Relay> relay;
    asio::ip::udp::endpoint local, remote;
    PathDone done;
  };
  std::optional<PathTry> trying_;
  std::uint64_t followPingsUntil_ = 0;  // 0: keep-alive as configured
  bool movedUnshown_ = false;           // followPath moved; the snapshot does not show it yet
  std::optional<NodeId> expected_;
  std::optional<NodeId> remoteId_;
  std::string alpn_;
  std::string failureText_;
  std::vector<std::string> cids_;
  std::vector<std::string> resetTokens_;
  asio::steady_timer timer_;
  std::uint64_t timerExpiry_ = UINT64_MAX;
  bool flushScheduled_ = false;
  std::shared_ptr<Signal> stateSignal_;
  Signal streamsSignal_;  // incoming streams, stream credit
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<std::shared_ptr<StreamState>> sendQueue_;
  std::vector<std::shared_ptr<StreamState>> rxNotify_;  // readers to wake at the next flush
  std::vector<std::vector<std::uint8_t>> spareChunks_;
  std::vector<RxChunk> spareRxChunks_;
  std::optional<CloseInfo> closeInfo_;
  std::vector<std::uint8_t> closePacket_;
  asio::ip::udp::endpoint closeTo_;  // the path the close was written for
  std::shared_ptr<Relay> closeVia_;
  // A close waiting for the workers to finish with the keys (writeClose).
  std::unique_ptr<ngtcp2_connection_close_error> pendingClose_;
  std::string pendingCloseReason_;
  bool closeUnsent_ = false;  // the socket had no room for closePacket_
  std::uint64_t packetsInClosing_ = 0;
  std::uint64_t closingDeadline_ = 0;
  bool resetReceived_ = false;
  // Packets written but not yet accepted by the socket, in a buffer taken
  // from the host's pool for the time they are (see releaseTxBuffer).
  PacketBuffer txBuffer_;
  std::size_t txSize_ = 0, txSegment_ = 0;
  asio::ip::udp::endpoint txDest_, txLocal_;  // the batch's path
  std::shared_ptr<Relay> txRelay_;            // and the relay it goes through
  bool waitingWritable_ = false;
  std::shared_ptr<OpenKeys> openKeys_;
  std::shared_ptr<SealKeys> sealKeys_;
  bool batchKeysCopied_ = true;  // every job of the batch being built can use sealKeys_
  std::shared_ptr<SealLane> lane_;
  PacketBuffer sealBuffer_;
  // The packet ngtcp2 is writing, while the workers seal: its seal jobs
  // count from here until it is copied into the batch.
  std::array<std::uint8_t, kMaxUdpPayload> packetBuffer_{};
  std::vector<SealJob> sealJobs_;                                 // of the packets in it
  std::vector<SealJob> pendingJobs_;                              // of the packet ngtcp2 is writing
  std::vector<std::shared_ptr<const StreamState>> batchStreams_;  // see holdForBatch
  const StreamState* heldLast_ = nullptr;
  StreamState* writingStream_ = nullptr;  // whose new bytes ngtcp2 is given
  bool placeholderGiven_ = false;         // as kPlaceholder rather than the bytes
  bool hpPending_ = false;
  StackClock stackClock_;
  // Written on the strand only, read from anywhere.
  std::atomic<std::uint64_t> packetsSent_ = 0, packetsReceived_ = 0;
  std::atomic<std::uint64_t> openedByReceiver_ = 0, sealedByWorkers_ = 0, protectionFallbacks_ = 0;
  std::atomic<std::uint64_t> peakUnread_ = 0, peakUnacked_ = 0;
  std::uint64_t unread_ = 0;  // received on every stream, not yet reported read
  static void raisePeak(std::atomic<std::uint64_t>& peak, std::uint64_t now) {
    if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
  }
  // One writer: a plain add, no locked instruction.
  static void countOne(std::atomic<std::uint64_t>& n, std::uint64_t by = 1) {
    n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
  mutable std::mutex snapshotMutex_;
  std::optional<CloseInfo> closeSnapshot_;
  std::vector<PathInfo> pathSnapshot_;
  std::uint64_t snapshotAt_ = 0;
};

}  // namespace peernet::detail
