#pragma once

// The endpoint behind the application's handle (EndpointImpl): the socket
// and the threads that use it, the connections by connection id, the address
// book. Everything runs on its strand unless a comment names another thread.

#include <unistd.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/AddressBook.hpp>
#include <PeerNet/detail/DialSchedule.hpp>
#include <PeerNet/detail/Discovery.hpp>
#include <PeerNet/detail/GlobalDiscovery.hpp>
#include <PeerNet/detail/PortMapper.hpp>
#include <PeerNet/detail/Punch.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <PeerNet/detail/RateLimit.hpp>
#include <PeerNet/detail/Receiver.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <PeerNet/detail/Relay.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <PeerNet/detail/TestHooks.hpp>
#include <PeerNet/detail/Tls.hpp>
#include <PeerNet/detail/TurnRelay.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace peernet::detail {

class EndpointCore final : public QuicHost, public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, SecretKey key, std::vector<std::string> alpns,
               std::optional<asio::ip::udp::endpoint> bindAddress, EndpointOptions options);

  void start();

  asio::any_io_executor strand() const { return strand_; }
  const NodeId& nodeId() const { return key_.publicKey(); }

  // QuicHost
  bool sendPackets(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                   std::size_t segment, Relay* via) override;
  Sealer* sealer() override { return options_.protectOnWorkers ? &sealer_ : nullptr; }
  bool opensOnWorker() const override { return options_.protectOnWorkers; }
  PacketBufferPool& txBuffers() override { return txBuffers_; }
  TestHooks& hooksForTests() { return hooks_; }

  // On a worker's thread, which may wait: a full socket buffer there holds up
  // one connection's batch, not the strand.
  void sendFromSealer(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                      std::size_t segment, Relay* via);

  void notifyWhenWritable(std::shared_ptr<QuicConnection> c) override;
  void wakeWriteWaiters();
  void addConnectionId(const std::string& cid, std::shared_ptr<QuicConnection> c) override;
  void removeConnectionId(const std::string& cid) override;
  void addResetToken(const std::string& token, std::shared_ptr<QuicConnection> c) override;
  void removeResetToken(const std::string& token) override;
  void connectionEstablished(std::shared_ptr<QuicConnection> c) override;
  void connectionFinished(std::shared_ptr<QuicConnection> c) override;
  void pathMoved(std::shared_ptr<QuicConnection> c) override;
  void incomingHandshakeFailed(const asio::ip::udp::endpoint& from, const CloseInfo& info) override;
  bool logs() const override { return static_cast<bool>(options_.log); }
  void log(LogLevel level, std::string_view message) override {
    if (options_.log) options_.log(level, message);
  }
  const std::array<std::uint8_t, 32>& resetSecret() const override { return resetSecret_; }
  const TlsIdentity& tlsIdentity() const override { return tls_; }
  const std::vector<std::string>& alpns() const override { return alpns_; }
  asio::ip::udp::endpoint localEndpoint() const override { return local_; }
  const QuicConfig& config() const override { return config_; }

  // A datagram that came through `relay` from `from`, the sender's address
  // on the relay's far side, on the strand: for the connection it names,
  // on the path through that relay, or a new incoming connection.
  void dispatchRelayed(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                       const std::shared_ptr<Relay>& relay);

  // Operations, on the strand.
  asio::awaitable<std::shared_ptr<QuicConnection>> nextIncoming();
  // Where a dial may go: a direct address, or a peer's address on the far
  // side of one of our relays.
  struct DialPath {
    asio::ip::udp::endpoint remote;
    std::shared_ptr<Relay> relay;  // null: straight from the socket
  };
  // Tries the node's direct addresses and `relayed` at once; the first
  // handshake done wins, and the others are closed. With `throughRelay`,
  // paths through our allocation join the direct attempts after their head
  // start (at once if they all fail first), as do addresses that a lookup
  // running meanwhile finds.
  asio::awaitable<std::shared_ptr<QuicConnection>> dial(const NodeAddr& addr,
                                                        const std::string& alpn,
                                                        std::vector<DialPath> relayed = {},
                                                        bool throughRelay = false);
  // Closes every connection, then keeps the socket for their closing period:
  // a close the network loses is sent again when the peer's next packet
  // arrives, where the peer would otherwise wait for its idle timeout.
  asio::awaitable<void> closeGracefully();
  void closeNow();
  // No new connections, dials or accepts; the open ones go on.
  void stopTakingWork();
  std::vector<asio::ip::udp::endpoint> localAddresses() const;
  // From any thread.
  std::vector<LocalAddress> addresses() const;

  // Beyond the local network (EndpointServers.cpp). Our allocation on a TURN
  // server, once there is one.
  std::shared_ptr<TurnRelay> turnRelay() const { return relay_; }
  // Waits until the endpoint holds an allocation (null at the deadline).
  asio::awaitable<std::shared_ptr<TurnRelay>> waitForRelay(
      std::chrono::steady_clock::time_point deadline);
  // Waits until `done` holds, checked whenever a server told us something
  // (false at the deadline).
  asio::awaitable<bool> waitForServers(std::function<bool()> done,
                                       std::chrono::steady_clock::time_point deadline);
  // The paths through our allocation to the node's addresses, given or in
  // the book (one may be its own allocation's address), once each has a permission and,
  // within a few seconds, a channel. Empty without an allocation.
  // `ready`, when given, has each path as soon as it is ready; the peers in
  // `prepared` are left out, and those prepared now are added to it.
  asio::awaitable<std::vector<DialPath>> relayedPaths(
      const NodeAddr& addr, std::function<void(const DialPath&)> ready = {},
      std::vector<asio::ip::udp::endpoint>* prepared = nullptr);
  // Lets these addresses (a peer's allocation, say) reach our allocation,
  // now and on every allocation after.
  void expectRelayed(const std::vector<asio::ip::udp::endpoint>& peers);
  // Our reflexive and relayed addresses. Thread-safe.
  std::vector<LocalAddress> serverAddresses() const;

  // Moving relayed connections to direct paths (EndpointPunch.cpp). Set
  // before any connection.
  PunchSchedule& punchScheduleForTests() { return punchSchedule_; }
  // When dials add the relay, and when a direct path is left for it. Set
  // before any connection.
  DialSchedule& dialScheduleForTests() { return dialSchedule_; }
  // Punch datagrams dropped by the receiving thread. Thread-safe.
  std::uint64_t punchesReceived() const { return receiver_.stunDropped(); }

 private:
  asio::awaitable<void> keepServers();
  asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolveServer(const std::string& host,
                                                                        std::uint16_t port);
  std::shared_ptr<TurnRelay> link(const TurnServer& server, const asio::ip::udp::endpoint& at,
                                  bool allocate);
  void serversChanged();
  void dispatchFromServer(const RxBatch& batch, const RxBatch::Datagram& d,
                          const OpenResult* opened, const std::uint8_t* plaintext);
  void stopServers();

  // The dialer of a relayed connection tries the peer's direct addresses
  // now and then, until one works; the accepting side punches toward them.
  void seekDirectPath(const std::shared_ptr<QuicConnection>& c, NodeAddr addr);
  asio::awaitable<void> searchDirect(std::weak_ptr<QuicConnection> weak, NodeAddr addr);
  asio::awaitable<void> punchRounds(std::weak_ptr<QuicConnection> weak);
  std::vector<asio::ip::udp::endpoint> directCandidates(const QuicConnection& c,
                                                        const NodeAddr& addr);
  // What a connection's waiting rounds last saw of its relayed path and of
  // our own server addresses, to tell when either changed.
  struct PathWatch {
    std::uint64_t heard = 0;  // packets received at the last check
    std::chrono::steady_clock::time_point heardAt = std::chrono::steady_clock::now();
    bool stallTold = false;  // this stall already woke a round
    std::uint64_t ownAddresses = 0;
    bool startOver = false;  // relayed again after a direct spell: the first rounds again
  };
  // Waits out `until`, or less once the peer has a candidate not in `seen`,
  // our server addresses changed, the relayed path stalled, or the rounds
  // are to start over; true then.
  asio::awaitable<bool> waitForCandidates(std::weak_ptr<QuicConnection> weak, const NodeAddr& addr,
                                          std::chrono::steady_clock::time_point until,
                                          std::vector<asio::ip::udp::endpoint> seen,
                                          PathWatch& watch);
  // Whether the relayed path went quiet since the last look, told once a stall.
  bool relayStalled(const QuicConnection& c, PathWatch& watch) const;
  // The peer asked the DHT for its addresses again, by a round of either side.
  void lookUpPeerAgain(const NodeId& peer, bool steady);
  bool stillRelayed(const std::shared_ptr<QuicConnection>& c) const;
  // Every server asked where it sees us now (EndpointServers.cpp).
  void checkReflexive();
  // The dialer of a relayed connection that later went direct moves it back
  // to the relay when the direct path stops answering (EndpointFallback.cpp).
  asio::awaitable<void> keepRelayToFallBackOn(std::weak_ptr<QuicConnection> weak, NodeAddr addr);
  // The relayed half of a dial, beside the direct attempts (EndpointFallback.cpp).
  struct RelayedStage {
    explicit RelayedStage(asio::any_io_executor strand) : start(strand) {}
    std::shared_ptr<Signal> group;  // the dial's, told of every path handed over
    Signal start;                   // the head start ends early
    bool startNow = false;          // every direct attempt failed
    bool running = true;            // more paths may come
    bool over = false;              // the dial has ended: no more are wanted
    std::vector<DialPath> paths;    // ready, not yet dialled
  };
  asio::awaitable<void> dialThroughRelay(std::shared_ptr<RelayedStage> stage, NodeAddr addr);

  void bindSocket(const std::optional<asio::ip::udp::endpoint>& bindAddress);

  bool sendEach(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                std::size_t segment);
  // On the receiving thread: hands a batch to the strand, which keeps
  // polling for more while they come.
  void deliver(std::unique_ptr<RxBatch> batch);
  void pollReady();
  void dispatchBatch(RxBatch& batch);
  void flushTouched();
  // The receiving thread's copy of which connection ids it may open.
  void publishKeys();
  void touch(const std::shared_ptr<QuicConnection>& c);
  void dispatch(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                std::uint64_t ts, const OpenResult* opened = nullptr,
                const std::uint8_t* plaintext = nullptr, const std::shared_ptr<Relay>& via = {});
  std::vector<asio::ip::udp::endpoint> candidatesFor(const NodeAddr& addr);
  void learn(const NodeId& node, const asio::ip::udp::endpoint& ep);
  void learnFromDiscovery(const NodeId& node, std::vector<asio::ip::udp::endpoint> addresses);
  static std::vector<asio::ip::udp::endpoint> addressesOf(const asio::ip::udp::endpoint& local);
  void startPortMapping();
  void portMappingChanged(const std::optional<PortMapping>& mapping);
  void startGlobalDiscovery();
  void learnFromDht(const NodeId& node, const std::optional<AddressRecord>& record);

  asio::any_io_executor strand_;
  SecretKey key_;
  std::vector<std::string> alpns_;
  EndpointOptions options_;
  QuicConfig config_;
  TestHooks hooks_;
  TlsIdentity tls_;
  std::array<std::uint8_t, 32> resetSecret_{};
  // Outlives the threads that use it.
  struct OwnedFd {
    int fd = -1;
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~OwnedFd() { reset(); }
  } socket_;
  asio::posix::stream_descriptor writeWait_;  // a duplicate of the socket, while waiting to write
  asio::ip::udp::endpoint local_;
  std::atomic<bool> gso_ = true;  // the sealer's thread sends too
  bool gro_ = false;
  bool closed_ = false;
  bool closedSocket_ = false;
  bool writeWaitArmed_ = false;
  std::vector<std::shared_ptr<QuicConnection>> writeWaiters_;
  // Looked up by a view into each packet, without making a string of it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const {
      return std::hash<std::string_view>{}(cid);
    }
  };
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>, CidHash, std::equal_to<>> byCid_;
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>, CidHash, std::equal_to<>>
      byResetToken_;
  std::unordered_set<std::shared_ptr<QuicConnection>> connections_;
  std::deque<std::shared_ptr<QuicConnection>> acceptQueue_;
  Signal acceptSignal_;
  // Failed incoming handshakes not yet reported, and when the next report
  // may go (see EndpointOptions::reportFailedHandshakes).
  std::uint64_t failedHandshakes_ = 0;
  std::string lastFailedFrom_, lastFailedCause_;
  std::chrono::steady_clock::time_point nextFailureReport_{};
  AddressBook book_;
  Signal bookSignal_;
  Signal finishedSignal_;  // the last connection finished, or the port mapper
  std::unique_ptr<Discovery> discovery_;
  std::shared_ptr<GlobalDiscovery> global_;  // our record on the DHT, and lookups there
  // Its thread talks to the router; what it learns comes back on the strand.
  std::unique_ptr<PortMapper> portMapper_;
  bool portMapperDone_ = false;  // its thread has ended
  mutable std::mutex mappedMutex_;
  std::optional<LocalAddress> mapped_;
  std::mutex readyMutex_;
  std::deque<std::unique_ptr<RxBatch>> ready_;
  std::atomic<bool> polling_ = false;
  std::uint64_t lastBatch_ = 0;
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  RateLimit replyLimit_{200};
  PunchSchedule punchSchedule_;
  // The relayed addresses of each node's latest record: no direct paths.
  RecentMap<NodeId, std::vector<asio::ip::udp::endpoint>> relayedOf_{AddressBook::kMaxNodes};
  DialSchedule dialSchedule_;
  RateLimit punchLimit_{100};  // punch datagrams a second, for all connections
  // The accepting side's rounds, one at most a connection, and what each watches.
  std::map<std::weak_ptr<QuicConnection>, PathWatch, std::owner_less<>> punching_;
  // One writes at a time on the strand; more are held only by connections
  // whose batch waits for the socket.
  PacketBufferPool txBuffers_{kBatchPackets * kMaxUdpPayload, 4};
  Sealer sealer_;
  // TURN and STUN servers: a link to each (by address), the one that holds
  // our allocation, and what they told us of our addresses.
  std::vector<std::shared_ptr<TurnRelay>> links_;
  std::shared_ptr<TurnRelay> relay_;
  Signal serversSignal_;
  std::vector<asio::ip::address> expected_;
  mutable std::mutex serverAddressesMutex_;
  std::vector<LocalAddress> serverAddresses_;
  // Bumped each time they change: a relayed connection's rounds look again.
  std::atomic<std::uint64_t> serverAddressesChanged_ = 0;
  // Last: their threads end before anything they use goes (the sealing
  // worker's before the sending one's, which it posts to).
  Worker sendWorker_;
  Worker worker_;
  Receiver receiver_;
};

}  // namespace peernet::detail
