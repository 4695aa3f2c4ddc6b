#pragma once

// Our link to one TURN (or plain STUN) server over the endpoint's own
// socket: it drives a TurnClient on the endpoint's strand (its timers, its
// requests out of the socket, the server's answers that the receiving
// thread hands over) and, once it holds an allocation, is the Relay that a
// path through the server sends with: ChannelData once a channel to the
// peer is bound, a Send indication before.

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/Relay.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <PeerNet/detail/TurnClient.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace peernet::detail {

class TurnRelay final : public Relay, public std::enable_shared_from_this<TurnRelay> {
 public:
  using Log = std::function<void(LogLevel, const std::string&)>;

  struct Setup {
    TurnClient::Options client;
    std::string via;        // the server as configured, "host:port"
    bool allocate = false;  // false: only our reflexive address (Binding)
    int fd = -1;            // the endpoint's socket; it outlives stop()
    bool v6Socket = false;
    std::function<void()> changed;  // on the strand: state, addresses or channels
    Log log;
  };

  TurnRelay(asio::any_io_executor strand, Setup setup);
  ~TurnRelay() override;

  // On the strand. Binding (again every few minutes), and Allocate.
  void start();
  // Releases the allocation (its request goes once) and sends no more.
  void stop();

  // On the strand: a datagram from the server that was not unwrapped as
  // relayed ChannelData. Data: a packet relayed in a Data indication (its
  // payload points into `datagram`).
  TurnClient::Incoming receive(std::span<const std::uint8_t> datagram);
  // On the strand: a permission and a channel for `peer`.
  void prepare(const asio::ip::udp::endpoint& peer);
  // Lets `peer`'s address reach our allocation.
  void permit(const asio::ip::address& peer);
  // Asks the server where it sees us now, unless it was asked a moment ago:
  // a NAT that changed its mapping shows there first.
  void checkReflexive();
  // Once `peer` may be sent to, or at the deadline: true if it has a
  // permission by then (a channel follows).
  asio::awaitable<bool> ready(asio::ip::udp::endpoint peer,
                              std::chrono::steady_clock::time_point deadline);

  // Thread-safe.
  TurnClient::State state() const;
  std::optional<asio::ip::udp::endpoint> reflexive() const;
  std::unordered_map<std::uint16_t, asio::ip::udp::endpoint> channels() const;
  const asio::ip::udp::endpoint& serverForSocket() const { return serverForSocket_; }
  const std::string& via() const { return via_; }

  // Relay
  asio::ip::udp::endpoint relayedAddress() const override;
  std::string describe() const override { return "turn:" + via_; }
  bool send(const asio::ip::udp::endpoint& peer, const std::uint8_t* data, std::size_t size,
            std::size_t segment) override;

 private:
  // Sends what the client has for the server, reports its events, and sets
  // the timer for its next deadline. On the strand.
  void pump(bool timeout = false);
  void arm(std::optional<TurnClient::TimePoint> at);
  bool sendToServer(const std::uint8_t* data, std::size_t size);

  asio::any_io_executor strand_;
  std::string via_;
  bool allocate_;
  int fd_;
  asio::ip::udp::endpoint serverForSocket_;
  std::function<void()> changed_;
  Log log_;
  asio::steady_timer timer_;
  std::optional<TurnClient::TimePoint> armedFor_;
  Signal readySignal_;
  TurnClient::TimePoint nextBinding_{};
  TurnClient::TimePoint lastBinding_{};

  mutable std::mutex mutex_;  // the client: the strand, and sends from any thread
  TurnClient client_;
  asio::ip::udp::endpoint relayed_;
  bool stopped_ = false;
};

}  // namespace peernet::detail
