#pragma once

#include <PeerNet/Keys.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A QUIC endpoint addressed by node id: every connection is TLS 1.3 with both
// sides proving their Ed25519 key. Every awaitable here resumes its caller on
// the caller's own executor, and may be awaited from any executor.
namespace peernet {

// Why a connection or stream stopped.
struct CloseInfo {
  enum class Kind {
    application,    // closed with an application code, by us or the peer
    transport,      // a QUIC transport error (handshake failure, protocol error)
    idleTimeout,    // the peer went silent
    reset,          // a stateless reset from the peer
    endpointClosed  // our endpoint was closed
  };
  Kind kind = Kind::application;
  bool byPeer = false;
  std::uint64_t code = 0;
  std::string reason;

  std::string describe() const;
};

// Every failure of this library. `describe()` of the close, or a plain text.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    bind,            // the socket could not be bound
    connect,         // no path to the node, handshake refused, wrong key, no common ALPN
    connectionLost,  // the connection closed while an operation was pending
    streamReset,     // the peer reset the stream (or stopped reading it)
    finishedEarly,   // read exactly N met the peer's finish first
    closed,          // the endpoint or stream was closed locally
  };
  Error(Kind kind, std::string message, std::optional<CloseInfo> close = std::nullopt)
      : std::runtime_error(std::move(message)), kind_(kind), close_(std::move(close)) {}
  Kind kind() const { return kind_; }
  const std::optional<CloseInfo>& close() const { return close_; }

 private:
  Kind kind_;
  std::optional<CloseInfo> close_;
};

// Where a node may be reached.
struct NodeAddr {
  NodeId nodeId;
  std::optional<std::string> relayUrl;
  std::vector<asio::ip::udp::endpoint> directAddresses;
};

// A TURN server, which answers STUN too. Its long-term credentials are the
// user's; none are built in.
struct TurnServer {
  std::string host;  // a name or an address
  std::uint16_t port = 3478;
  std::string username;
  std::string password;
};

// One of the endpoint's own addresses, by how it was learned.
struct LocalAddress {
  enum class Kind {
    local,      // an interface's address with the bound port
    mapped,     // a port the router maps to ours (UPnP IGD, NAT-PMP)
    reflexive,  // where a STUN server sees us
    relay       // our allocation on a TURN server
  };
  Kind kind = Kind::local;
  asio::ip::udp::endpoint address;
  std::string via;  // the router, STUN or TURN server ("host:port"); empty for local
};

// One network path of a connection.
struct PathInfo {
  bool selected = false;
  std::string remoteAddress;  // "ip:port", "[ipv6]:port"
  double rttMs = 0;
  bool isRelay = false;
  bool isDirectIp = true;
};

// What a connection has done so far.
struct ConnectionStats {
  std::uint64_t packetsSent = 0;
  std::uint64_t packetsReceived = 0;
  // Time the connection's thread spent inside the QUIC implementation, not
  // counting packet protection or the endpoint's own work that it calls
  // back into; zero unless EndpointOptions::measureQuicTime. One connection
  // can go no faster than its packets' share of this on one core.
  std::chrono::nanoseconds quicTime{0};
  // Where the protection of 1-RTT packets ran, with
  // EndpointOptions::protectOnWorkers: packets opened by the receiving
  // thread (or its helper), packets sealed by a worker, and packets those
  // threads were meant to open or seal that the connection's own thread
  // did instead (before their keys reached them, after a key update). All
  // zero without protectOnWorkers.
  std::uint64_t packetsOpenedByReceiver = 0;
  std::uint64_t packetsSealedByWorkers = 0;
  std::uint64_t protectionFallbacks = 0;
  // The most bytes the connection held received and not yet read, over all
  // its streams, and the most one of its streams held written and not yet
  // acknowledged: what flow control let it buffer.
  std::uint64_t peakUnreadBytes = 0;
  std::uint64_t peakUnackedBytes = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Returns once every byte is queued within the peer's flow-control window:
  // memory held per stream stays bounded whatever is written.
  virtual asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) = 0;
  // Ends the stream; returns when the finish is queued. The stream may then
  // be dropped: what was written still goes out, unless the connection
  // closes first.
  virtual asio::awaitable<void> finish() = 0;
  // Abandons the stream with an application code.
  virtual void reset(std::uint64_t code) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Up to out.size() bytes; 0 means the peer finished the stream.
  virtual asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) = 0;
  // Up to `max` bytes; empty at the peer's finish.
  virtual asio::awaitable<std::vector<std::uint8_t>> read(std::size_t max) = 0;
  // Exactly out.size() bytes, or Error(finishedEarly) if the stream ends first.
  virtual asio::awaitable<void> readExact(std::span<std::uint8_t> out) = 0;
  // Tells the peer we will read no more.
  virtual void stop(std::uint64_t code) = 0;
};

struct BiStream {
  std::shared_ptr<SendStream> send;
  std::shared_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;

  virtual const NodeId& remoteNodeId() const = 0;  // the key the peer proved
  virtual const std::string& alpn() const = 0;

  virtual asio::awaitable<BiStream> openBi() = 0;
  // The next stream the peer opened; Error(connectionLost) once closed.
  virtual asio::awaitable<BiStream> acceptBi() = 0;

  // Closes at once with an application code and reason that the peer can
  // read; pending operations on the connection fail with connectionLost.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Completes when the connection has closed, for any reason.
  virtual asio::awaitable<CloseInfo> closed() = 0;
  virtual std::optional<CloseInfo> closeInfo() const = 0;

  virtual std::vector<PathInfo> paths() const = 0;
  virtual ConnectionStats stats() const = 0;
};

// How much a line the endpoint logs matters: `debug` is for following
// packets and handshakes step by step, `info` for what happens to
// connections, `warning` for failures with their cause.
enum class LogLevel { debug, info, warning, error };

// Takes the endpoint's log lines. Called on the endpoint's own threads and
// from any of its operations: it must be thread-safe and return quickly.
using LogHook = std::function<void(LogLevel, std::string_view)>;

struct EndpointOptions {
  std::chrono::milliseconds idleTimeout{30'000};
  std::chrono::milliseconds keepAlive{10'000};
  // How long connect() waits for local discovery when no address is known.
  std::chrono::milliseconds discoveryWait{3'000};
  bool localDiscovery = true;
  // A dial that has not completed its handshake by then fails.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Local discovery: the UDP port of its multicast groups, and the network
  // interfaces it uses (empty: every interface that is up, multicast-capable
  // and not loopback).
  std::uint16_t discoveryPort = 47474;
  std::vector<std::string> discoveryInterfaces;
  // Packet protection, socket reads and sends run on three threads of the
  // endpoint's own beside the one running its connections (over half again
  // the throughput for one stream). Off, all of it runs on that one.
  bool protectOnWorkers = true;
  // With protectOnWorkers, a fourth thread opens each received batch while
  // the receiving thread reads the next. Unset: where the process may run
  // on eight cores or more.
  std::optional<bool> receiveHelper;
  // Fills ConnectionStats::quicTime, for a few percent of the throughput.
  bool measureQuicTime = false;
  // accept() also fails, with Error(connect), for incoming handshakes that
  // failed (no common ALPN, a refused certificate, a timeout): at once for
  // the first, then at most once a second, each report counting the
  // failures since the last and giving the last one's cause. Connections
  // that succeed are handed over first.
  bool reportFailedHandshakes = false;
  // Where the endpoint logs connections, handshakes, closes and failed
  // dials, each failure with its cause. Empty: it logs nothing.
  LogHook log;
  // Also passes ngtcp2's own log of every packet and frame to `log`, at
  // debug: much text, for following a connection step by step.
  bool logQuicInternals = false;
  // Flow control. A stream's window starts at 4 MiB (a connection's at
  // 6 MiB) and doubles while its reader empties it within a couple of round
  // trips, up to these: a long path needs a window of its bandwidth-delay
  // product (16 MiB carries about 160 MB/s at a 100 ms round trip), while a
  // slow reader keeps the small one. They bound what a peer can leave here
  // received and unread, per stream and per connection; a stream's bytes
  // written and unacknowledged follow the peer's window, up to half again
  // maxStreamWindow. Values below the starting windows keep those.
  std::uint64_t maxStreamWindow = 16u << 20;
  std::uint64_t maxConnectionWindow = 24u << 20;

  // Beyond the local network. Nothing here reaches any server unless it is
  // configured. Relayed paths go through turnServers while `relay` is on;
  // every TURN and STUN server is asked for our reflexive address.
  std::vector<TurnServer> turnServers;
  std::vector<std::string> stunServers;  // "host:port"
  bool relay = true;
  // Publishing our addresses under our key on the Mainline DHT and looking
  // peers up there, through these bootstrap nodes ("host:port"; empty: no
  // DHT), with the DHT's own UDP port (0: any).
  std::vector<std::string> dhtBootstrap;
  bool globalDiscovery = true;
  std::uint16_t dhtPort = 0;
  // Where the DHT node keeps its state (its node id, its routing table)
  // across restarts, so that a restart needs the bootstrap nodes less
  // (empty: nowhere).
  std::string dhtStatePath;
  // Asks the router (UPnP IGD, NAT-PMP) to map a public port to ours, and
  // deletes the mapping in close(), which a router that has stopped
  // answering can hold up by a few seconds.
  bool portMapping = false;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // Binds a UDP socket (port chosen by the system unless given; any IPv6
  // address with IPv4 mapped when no address is given).
  static asio::awaitable<std::shared_ptr<Endpoint>> bind(
      asio::any_io_executor executor, SecretKey secretKey, std::vector<std::string> alpns,
      std::optional<asio::ip::udp::endpoint> bindAddress = std::nullopt,
      EndpointOptions options = {});

  virtual const NodeId& nodeId() const = 0;

  // The next incoming connection whose handshake is confirmed; nullptr once
  // the endpoint is closed. See EndpointOptions::reportFailedHandshakes.
  virtual asio::awaitable<std::shared_ptr<Connection>> accept() = 0;

  // Dials with one ALPN. Without direct addresses it uses the address book,
  // then asks the local network. Fails with Error(connect) unless the peer
  // proves `addr.nodeId`.
  virtual asio::awaitable<std::shared_ptr<Connection>> connect(NodeAddr addr, std::string alpn) = 0;

  // Every interface address with the bound port.
  virtual std::vector<asio::ip::udp::endpoint> localAddresses() const = 0;

  // Every address a peer may reach us at, of every kind.
  virtual std::vector<LocalAddress> addresses() const {
    std::vector<LocalAddress> out;
    for (const auto& a : localAddresses()) out.push_back({LocalAddress::Kind::local, a, {}});
    return out;
  }

  // Closes every connection, answers their peers through the closing period
  // (a few round trips, at most 2 s), then closes the socket.
  virtual asio::awaitable<void> close() = 0;
};

}  // namespace peernet
