#pragma once

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/AddressReport.hpp>
#include <VeskKit/Clock.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/ControlChannel.hpp>
#include <VeskKit/ControlMessage.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/Job.hpp>
#include <VeskKit/NodeEvent.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/PathKind.hpp>
#include <VeskKit/PathReport.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <VeskKit/TransferChannel.hpp>
#include <VeskKit/TransferHeader.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// How a node binds its endpoint: the endpoint library's bind, unless a test
// wraps it.
using EndpointBinder = std::function<asio::awaitable<std::shared_ptr<peernet::Endpoint>>(
    asio::any_io_executor executor, peernet::SecretKey secretKey, std::vector<std::string> alpns,
    std::optional<asio::ip::udp::endpoint> bindAddress, peernet::EndpointOptions options)>;

struct IrohNodeOptions {
  // Times transfer waits and the shutdown bound; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Idle timeout, keep-alive and discovery of the endpoint.
  peernet::EndpointOptions endpoint;
  // peernet::Endpoint::bind when empty.
  EndpointBinder bind;
};

// The framework's only owner of network state: one endpoint, at most one
// control channel per peer (the newest wins), the accept loop that routes
// incoming connections by ALPN, and the rendezvous of incoming transfer
// streams with the receives waiting for them. Everything it learns is
// reported, in order, on one event stream with one consumer.
//
// A serialized component: its operations run one at a time on its strand and
// interleave only where they wait. Every peer's identity is the key its
// handshake proved. Make it with std::make_shared; its jobs hold it weakly
// until they start, and shutdown() is what ends them.
class IrohNode : public SerializedComponent, public std::enable_shared_from_this<IrohNode> {
 public:
  // The channel and the resume offset from its header.
  using IncomingTransfer = std::pair<std::shared_ptr<TransferChannel>, std::int64_t>;

  // Close codes on connections.
  static constexpr std::uint64_t closeNormal = 0;  // replaced, dropped, or not expected
  static constexpr std::uint64_t closeUnknownAlpn = 1;
  static constexpr std::uint64_t closeBadTransferHeader = 2;

  // An incoming connection is only a claim until its stream (and, for a
  // transfer, its header) has arrived: one that shows nothing by then is
  // closed, since keep-alive would hold it open for ever. Beyond these many
  // such connections at once, from one peer or from all, new ones are
  // closed at once; a real user opens a few.
  static constexpr Duration firstStreamDeadline = std::chrono::seconds(10);
  static constexpr std::size_t maxUnreadyPerPeer = 32;
  static constexpr std::size_t maxUnready = 256;

  // Touches no network. `bindAddr` is a socket address text ("ip:port",
  // "[ipv6]:port"); absent lets the endpoint choose.
  IrohNode(asio::any_io_executor executor, NodeIdentity identity, std::vector<std::string> alpns,
           std::optional<std::string> bindAddr = std::nullopt, IrohNodeOptions options = {});
  ~IrohNode();

  IrohNode(const IrohNode&) = delete;
  IrohNode& operator=(const IrohNode&) = delete;

  const std::string& nodeId() const { return identity_.nodeId(); }

  // Binds the endpoint and starts the accept job; a second call returns at
  // once. Fails with transport("bind failed: " + error text).
  asio::awaitable<void> start();

  // Stops accepting, closes every control channel (no presence events),
  // fails every pending transfer wait with transferCancelled, closes the
  // endpoint waiting at most one second, and finishes the event stream.
  // Never fails.
  asio::awaitable<void> shutdown();

  // Opens a control channel to `peer` unless one exists. `addressHints` are
  // socket address texts of the peer (unparsable ones are skipped). Fails
  // with transport("dialControl before start"), invalidNodeId(peer), or
  // offline(peer) when no connection or stream could be opened.
  asio::awaitable<void> dialControl(std::string peer, std::vector<std::string> addressHints);

  // Writes `message` as one frame on the peer's channel; frames of
  // concurrent sends never interleave. Fails with offline(to) without a
  // channel, with the codec's error, or with transport("write to " + 12
  // characters of the id + "… failed: " + error text), which also ends the
  // channel.
  asio::awaitable<void> send(ControlMessage message, std::string to);

  // Ends the peer's channel, if any, with an offline presence event. Does not
  // wait; it takes effect before any node operation called after it.
  void disconnect(std::string peer);

  // Ends the peer's channel only if `channelId` is still its current one.
  asio::awaitable<void> closeControl(std::string peer, Uuid channelId);

  asio::awaitable<bool> isConnected(std::string peer);
  // In no defined order.
  asio::awaitable<std::vector<std::string>> connectedPeers();
  // The id of the peer's current channel (for closeControl), if any.
  asio::awaitable<std::optional<Uuid>> channelId(std::string peer);
  // The path kind of the peer's control connection; unknown without one.
  asio::awaitable<PathKind> pathKind(std::string peer);
  // One report per path record of the peer's control connection, in the
  // endpoint's order; empty without one.
  asio::awaitable<std::vector<PathReport>> paths(std::string peer);
  // The endpoint's own addresses as socket address texts; empty before
  // start() and after shutdown().
  asio::awaitable<std::vector<std::string>> localAddresses();
  // Every address a peer may reach the endpoint at, of every kind (its
  // interfaces', router mappings, what STUN servers see, TURN allocations),
  // in the endpoint's order; empty before start() and after shutdown().
  asio::awaitable<std::vector<AddressReport>> addresses();

  // The consumer end of the event stream; always the same stream.
  EventStream<NodeEvent> events() const { return events_; }

  // A new "vesk/blobs/1" connection to `to` whose stream already carries
  // `header`. Fails with transport("openTransfer before start"),
  // invalidNodeId(to), offline(to), or transport("transfer write failed: ").
  asio::awaitable<std::shared_ptr<TransferChannel>> openTransfer(std::string to,
                                                                 TransferHeader header);

  // Waits for the stream of `transferId` from exactly peer `from`. Fails with
  // transferFailed("sender never connected") after `timeout`, with
  // transferCancelled when the node shuts down or a newer wait for the same
  // id replaces this one, and with CancellationError when `cancellation` is
  // cancelled. `registered` completes once the waiter is in the table (or
  // the wait has already failed): a receiver awaits it before telling the
  // sender to start, so a sender that connects at once finds its waiter.
  asio::awaitable<IncomingTransfer> expectTransfer(Uuid transferId, std::string from,
                                                   Duration timeout,
                                                   CancellationToken cancellation = {},
                                                   Completion<void> registered = {});

 private:
  struct TransferWaiter {
    std::string nodeId;
    Completion<IncomingTransfer> continuation;
    std::uint64_t serial = 0;  // tells a waiter from the one that replaced it
  };

  // Strand-only helpers.
  void emit(NodeEvent event);
  void installChannel(std::shared_ptr<peernet::Connection> connection, peernet::BiStream stream,
                      const std::string& peer);
  void removeChannel(const std::string& peer);
  void endChannel(const std::string& peer, const Uuid& channelId);
  void failWaiter(const Uuid& transferId, std::uint64_t serial, std::exception_ptr error);
  // Counts an incoming connection that has not shown its stream yet; false
  // when the peer or everybody has too many of them.
  bool admitUnready(const std::string& peer);
  void releaseUnready(const std::string& peer);
  // Closes `connection` with `code` and `reason` unless cancelled within
  // firstStreamDeadline.
  Job closeUnlessReady(const std::shared_ptr<peernet::Connection>& connection, std::uint64_t code,
                       std::string reason);

  static asio::awaitable<std::pair<std::shared_ptr<peernet::Connection>, peernet::BiStream>>
  connectStream(std::shared_ptr<peernet::Endpoint> endpoint, peernet::NodeAddr address,
                std::string alpn, std::string peer);
  static asio::awaitable<void> acceptLoop(std::shared_ptr<IrohNode> self,
                                          std::shared_ptr<peernet::Endpoint> endpoint,
                                          CancellationToken token);
  static asio::awaitable<void> handleConnection(std::shared_ptr<IrohNode> self,
                                                std::shared_ptr<peernet::Connection> connection);
  // `headerRead` is called once the header has arrived or failed to.
  static asio::awaitable<void> matchTransfer(std::shared_ptr<IrohNode> self,
                                             std::shared_ptr<peernet::Connection> connection,
                                             std::string peer, std::function<void()> headerRead);
  static asio::awaitable<void> readLoop(std::shared_ptr<IrohNode> self, std::string peer,
                                        Uuid channelId, std::shared_ptr<peernet::RecvStream> recv,
                                        CancellationToken token);

  NodeIdentity identity_;
  std::vector<std::string> alpns_;
  std::optional<std::string> bindAddr_;
  FrameCodec codec_;
  std::shared_ptr<Clock> clock_;
  peernet::EndpointOptions endpointOptions_;
  EndpointBinder bind_;

  std::shared_ptr<peernet::Endpoint> endpoint_;
  std::optional<Completion<void>> binding_;  // present while a start() binds
  std::optional<Job> acceptTask_;
  std::map<std::string, ControlChannel> control_;
  std::map<Uuid, TransferWaiter> transferWaiters_;
  std::uint64_t nextWaiterSerial_ = 0;
  std::map<std::string, std::size_t> unreadyByPeer_;
  std::size_t unready_ = 0;
  bool shutDown_ = false;
  EventStream<NodeEvent> events_;
};

// Socket address texts as the node reads and writes them: "1.2.3.4:5",
// "[::1]:5". Parsing needs the port.
std::string socketAddressText(const asio::ip::udp::endpoint& endpoint);
std::optional<asio::ip::udp::endpoint> parseSocketAddress(std::string_view text);

}  // namespace vesk
