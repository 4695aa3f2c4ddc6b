#pragma once

// A client of one TURN server (which answers STUN Binding too), without I/O:
// it makes the datagrams to send to the server and takes the datagrams that
// come from it, and the owner passes the time in, calling onTimeout() at
// nextTimeout(). Everything the server sends is checked before it is
// believed (StunCodec); ChannelData is checked against the channels we bound.
// Not thread-safe: one owner, on one strand.

#include <PeerNet/detail/StunCodec.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peernet::detail {

class TurnClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    asio::ip::udp::endpoint server;
    std::string serverName;  // how texts name the server ("host:port"); empty: its address
    std::string username;    // long-term credentials; never in a text or a log
    std::string password;
    std::chrono::seconds lifetime{600};  // asked for; the server decides
    // Retransmission of a request: the second send after initialRto, each
    // wait twice the last, maxTransmissions sends in all, then a last wait
    // of 16 x initialRto before the request fails (39.5 s by default).
    std::chrono::milliseconds initialRto{500};
    int maxTransmissions = 7;
  };

  // Of the allocation. Binding requests work in any state but closed.
  enum class State { idle, allocating, allocated, failed, closing, closed };

  struct Event {
    enum class Kind {
      allocated,         // address: our relayed address
      reflexive,         // address: our address as the server sees it (new or changed)
      failed,            // the allocation is lost or refused; text says why
      permitted,         // address: the peer (port 0); what it sends now reaches us
      permissionFailed,  // address: the peer (port 0); text
      channelBound,      // address: the peer; ChannelData may now go to it
      channelFailed,     // address: the peer; Send indications still work
      bindingFailed,     // text
      closed,            // released; text: empty, or why the server did not confirm it
    };
    Kind kind;
    asio::ip::udp::endpoint address;
    std::string text;
  };

  // Why a datagram from the server was not taken.
  enum class Drop {
    none,
    notStun,           // neither STUN nor ChannelData, or lengths that do not add up
    malformed,         // no magic cookie, a bad FINGERPRINT, a bad ChannelData length
    unmatched,         // an answer to no request of ours (a late duplicate, or forged)
    badIntegrity,      // MESSAGE-INTEGRITY missing or wrong
    unknownAttribute,  // an attribute we must understand and do not
    unknownChannel,    // ChannelData on a channel we did not bind
    unexpectedPeer,    // a Data indication from a peer we gave no permission
    unexpected,        // a well-formed message that has no place here
  };
  static constexpr std::size_t kDropKinds = 9;

  struct Incoming {
    enum class Kind { control, data, dropped };
    Kind kind = Kind::dropped;
    Drop drop = Drop::none;
    asio::ip::udp::endpoint peer;           // data: who sent it to our relayed address
    std::span<const std::uint8_t> payload;  // data: into the datagram
  };

  // Throws std::invalid_argument for credentials longer than STUN allows.
  explicit TurnClient(Options options);
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Asks for an allocation (from idle only): unauthenticated first, then
  // with the realm and nonce of the server's 401.
  void allocate(TimePoint now);
  // Asks for our reflexive address once.
  void requestBinding(TimePoint now);
  // Lets `peer` send to our relayed address, refreshed every 4 minutes while
  // the allocation lasts. Asked for at once, or once allocated.
  void permit(const asio::ip::address& peer, TimePoint now);
  // Binds a channel to `peer` (with its permission), bound again every 8
  // minutes (a binding lasts 10).
  void bindChannel(const asio::ip::udp::endpoint& peer, TimePoint now);
  // Releases the allocation (a Refresh with lifetime 0); closed once
  // answered or given up. Pending requests are abandoned.
  void close(TimePoint now);

  // Takes one datagram whose source is the server (the caller checks that).
  Incoming receive(std::span<const std::uint8_t> datagram, TimePoint now);

  std::optional<TimePoint> nextTimeout() const;
  void onTimeout(TimePoint now);

  // The datagrams to send to the server, in order.
  std::vector<std::vector<std::uint8_t>> takeOutgoing();
  std::vector<Event> takeEvents();

  // `payload` for `peer`, to send to the server: ChannelData once a channel
  // is bound, before that a Send indication while its permission stands or
  // is being asked for. nullopt without either, or unless allocated.
  std::optional<std::vector<std::uint8_t>> wrap(const asio::ip::udp::endpoint& peer,
                                                std::span<const std::uint8_t> payload);
  // The channel bound to `peer`, once the server has confirmed it.
  std::optional<std::uint16_t> channelFor(const asio::ip::udp::endpoint& peer) const;
  // Whether the server has confirmed a permission for `peer`.
  bool permitted(const asio::ip::address& peer) const;
  // Every channel we bound or are binding, with its peer: the server may
  // use one as soon as it has taken our request.
  const std::map<std::uint16_t, asio::ip::udp::endpoint>& channels() const { return channelPeers_; }

  State state() const { return state_; }
  const std::string& failure() const { return failure_; }
  std::optional<asio::ip::udp::endpoint> relayedAddress() const { return relayed_; }
  std::optional<asio::ip::udp::endpoint> reflexiveAddress() const { return reflexive_; }
  std::chrono::seconds lifetime() const { return granted_; }
  const asio::ip::udp::endpoint& server() const { return options_.server; }
  const std::string& serverName() const { return serverName_; }
  std::uint64_t dropped(Drop why) const { return drops_[std::size_t(why)]; }
  // Requests sent and not yet answered or given up.
  std::size_t pendingRequests() const { return transactions_.size(); }

 private:
  enum class Purpose { binding, allocate, refresh, permission, channel, release };
  struct Transaction {
    Purpose purpose;
    std::vector<std::uint8_t> bytes;
    TimePoint deadline;
    std::chrono::milliseconds rto;
    int sent = 0;
    bool authenticated = false;
    int staleNonces = 0;
    asio::ip::udp::endpoint peer;  // permission (port 0) and channel
  };
  struct Permission {
    bool installed = false;
    bool inFlight = false;
    TimePoint refreshAt{};
  };
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;
    bool inFlight = false;
    TimePoint refreshAt{};
  };

  void start(Purpose purpose, StunCodec::Request request, bool authenticated, TimePoint now,
             asio::ip::udp::endpoint peer = {}, int staleNonces = 0);
  void requestAllocate(TimePoint now, int staleNonces);
  void requestRefresh(TimePoint now, int staleNonces);
  void requestPermission(const asio::ip::address& peer, TimePoint now, int staleNonces);
  void requestChannel(const asio::ip::udp::endpoint& peer, TimePoint now, int staleNonces);
  void requestRelease(TimePoint now, int staleNonces);
  const StunRealm* realm() const { return realm_ ? &*realm_ : nullptr; }

  void onAnswer(Transaction t, const StunReply& reply, TimePoint now);
  void onAllocateAnswer(const Transaction& t, const StunReply& reply, TimePoint now);
  void onRefreshAnswer(const Transaction& t, const StunReply& reply, TimePoint now);
  void onPermissionAnswer(const Transaction& t, const StunReply& reply, TimePoint now);
  void onChannelAnswer(const Transaction& t, const StunReply& reply, TimePoint now);
  void onTimedOut(const Transaction& t, TimePoint now);
  // A 438 with a new nonce: true if the request was sent again with it.
  bool retryStale(const Transaction& t, const StunReply& reply, TimePoint now);

  void allocated(const StunReply& reply, TimePoint now);
  void fail(std::string text);
  void finishClose(std::string text);
  void abandonAll();
  void learnReflexive(const std::optional<asio::ip::udp::endpoint>& mapped);
  void permissionFailed(const asio::ip::address& peer, std::string text);
  void channelFailed(const asio::ip::udp::endpoint& peer, std::string text);
  std::string says(const StunReply& reply) const;
  Incoming discard(Drop why);

  Options options_;
  std::string serverName_;
  StunCodec codec_;
  State state_ = State::idle;
  std::string failure_;
  std::optional<StunRealm> realm_;
  std::optional<asio::ip::udp::endpoint> relayed_;
  std::optional<asio::ip::udp::endpoint> reflexive_;
  // Where the server saw us when it allocated (from its answer, else the
  // first Binding after): the allocation belongs to that address.
  std::optional<asio::ip::udp::endpoint> allocatedFrom_;
  std::chrono::seconds granted_{0};
  TimePoint refreshAt_{};
  bool refreshInFlight_ = false;
  std::map<StunTransactionId, Transaction> transactions_;
  std::map<asio::ip::address, Permission> permissions_;
  std::map<asio::ip::udp::endpoint, Channel> channels_;
  std::map<std::uint16_t, asio::ip::udp::endpoint> channelPeers_;
  std::uint32_t nextChannel_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::vector<Event> events_;
  std::uint64_t drops_[kDropKinds] = {};
};

}  // namespace peernet::detail
