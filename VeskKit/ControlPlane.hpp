#pragma once

#include <VeskKit/Clock.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/ContactStore.hpp>
#include <VeskKit/ControlMessage.hpp>
#include <VeskKit/ControlPlaneLiveness.hpp>
#include <VeskKit/DialRule.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/Job.hpp>
#include <VeskKit/NodeEvent.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/PairingRateLimiter.hpp>
#include <VeskKit/PairingSession.hpp>
#include <VeskKit/PresenceMonitor.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <VeskKit/Time.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk {

class TransferEngine;

// The control protocol of one node, above the peer node: it keeps a control
// channel to every contact (the side whose node id sorts first dials, the
// other waits), greets each connected peer with hello, pings to know who is
// alive and tears silent channels down, redials with backoff, answers and
// starts pairings, routes transfer messages to the transfer engine, and
// republishes what the host needs (presence, offers that need a decision,
// pairings, errors) on events().
//
// A serialized component: its operations run one at a time on its strand and
// interleave only where they wait (on the node, the stores, the monitor, the
// engine). Make it with std::make_shared. run() starts its event job and its
// supervisor job; once started they hold it strongly, so stop() is what ends
// them. Messages are handled whatever peer sent them; whether a peer may do
// something is decided where the message lands (pairing, the engine).
class ControlPlane : public SerializedComponent, public std::enable_shared_from_this<ControlPlane> {
 public:
  using Liveness = ControlPlaneLiveness;

  // What a joiner learns from the offerer's pairAccepted.
  struct PairingAnswer {
    std::string label;
    std::optional<std::string> owner;
  };

  // Stores its parts and starts nothing; never fails. `clock` times liveness,
  // redials and the joiner's wait on its monotonic time and pairing on its
  // wall time; the system clock when null.
  ControlPlane(asio::any_io_executor executor, std::shared_ptr<IrohNode> node,
               std::shared_ptr<ContactStore> contacts, std::shared_ptr<PresenceMonitor> presence,
               std::shared_ptr<TransferEngine> transfers, std::string label, std::string owner,
               Liveness liveness, std::shared_ptr<Clock> clock = {});
  ~ControlPlane();

  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Presence, incomingTransfer, paired and error events, in order. Always the
  // same stream, for one consumer; it ends after stop().
  EventStream<NodeEvent> events() const { return stream_; }

  // Starts the event job and the supervisor job, unless the event job
  // exists. stop() cancels both, fails every waiting pair() with pairFailed
  // and finishes the event stream; a later run() starts new jobs, but the
  // stream stays finished. Neither waits: each takes effect before any
  // control-plane operation called after it.
  void run();
  void stop();

  // Trimmed of white space and line breaks; an empty or unchanged value does
  // nothing, a new one is stored and sent in hello to every connected peer.
  asio::awaitable<void> setLabel(std::string label);
  asio::awaitable<void> setOwner(std::string owner);

  // Every backoff reset, every contact this side dials is dialled on the next
  // pass, and every connected peer is pinged with a timeout of at most 5 s.
  asio::awaitable<void> reconnectNow();

  // ---- Pairing, offerer's side. `nodeId` is this node's own id, for the code.

  // A new offer with a fresh secret, valid for PairingCode::lifetime; the
  // previous offer can no longer be redeemed.
  asio::awaitable<std::optional<PairingCode>> newPairingLink(std::string nodeId);
  // The offer still usable, with its secret and expiry, else a new one.
  asio::awaitable<std::optional<PairingCode>> beginPairing(std::string nodeId);
  // The expiry of the offer if it is still usable.
  asio::awaitable<std::optional<WallTime>> pairingExpiry();
  // Withdraws the offer; takes effect before any operation called after it.
  void cancelPairing();

  // ---- Pairing, joiner's side.

  // Dials the code's node (with `addressHints`, socket address texts),
  // presents the secret and, once accepted, stores the offerer as a contact
  // and publishes paired. Fails with pairFailed (the code names this node,
  // the offerer refused, no answer within `timeout` of monotonic time, a
  // newer pair() with the same node, or stop()), offline(nodeId) when the
  // node cannot be reached, the send's error, or the contact store's.
  asio::awaitable<void> pair(PairingCode code, std::vector<std::string> addressHints,
                             Duration timeout);

  // ---- For tests: the liveness and dialling tables as they are now.

  struct LivenessState {
    std::uint32_t pingSeq = 0;
    std::set<std::string> awaitingPong;
    std::set<std::string> dialing;
    std::map<std::string, MonotonicInstant> nextDial;
    std::set<std::string> helloSent;
  };
  asio::awaitable<LivenessState> livenessState();
  // The next ping carries `last` + 1, wrapping.
  asio::awaitable<void> setPingSeq(std::uint32_t last);

 private:
  struct AwaitingPong {
    std::uint32_t seq = 0;
    MonotonicInstant sentAt;
    Duration timeout{};
  };
  struct PendingPairing {
    Completion<PairingAnswer> continuation;
    std::uint64_t serial = 0;  // tells a waiter from the one that replaced it
  };

  // Strand-only: loop, dialling, greeting, dispatch (ControlPlane.cpp).
  void publish(NodeEvent event);
  asio::awaitable<void> handleEvent(NodeEvent event);
  asio::awaitable<void> supervisePass();
  asio::awaitable<void> dialTick();
  asio::awaitable<void> dial(std::string peer);
  asio::awaitable<void> handle(ControlMessage message, std::string from);
  asio::awaitable<void> receiveHello(const ControlMessage::Hello& hello, std::string from);
  asio::awaitable<void> sendHelloIfNeeded(std::string peer);
  asio::awaitable<void> sendIgnoringFailure(ControlMessage message, std::string to);
  asio::awaitable<void> broadcastHello();
  // setLabel and setOwner, for the field they change.
  asio::awaitable<void> setGreeting(std::string ControlPlane::*field, std::string value);

  // Strand-only: liveness and presence (ControlPlanePresence.cpp).
  asio::awaitable<void> presenceChanged(NodeEvent::Presence presence);
  asio::awaitable<void> livenessTick();
  asio::awaitable<void> handlePong(std::uint32_t seq, std::string from);
  std::uint32_t nextPingSeq();

  // Strand-only: pairing (ControlPlanePairing.cpp).
  asio::awaitable<void> answerPairRequest(Bytes secret, std::string label,
                                          std::optional<std::string> owner, std::string from);
  asio::awaitable<std::optional<PairingCode>> makeOffer(std::string nodeId);
  asio::awaitable<void> recordOnlineIfConnected(std::string peer);
  // The waiter's serial; an earlier waiter for the peer fails with pairFailed.
  std::uint64_t addPending(const std::string& peer, Completion<PairingAnswer> answer);
  // Ends the peer's waiter with the answer, or with pairFailed when absent.
  void completePending(const std::string& peer, std::optional<PairingAnswer> answer);
  // Removes the waiter only if it is still the one with `serial`, failing it
  // with pairFailed when `fail`.
  void expirePending(const std::string& peer, std::uint64_t serial, bool fail = true);
  void failAllPending();

  const std::shared_ptr<IrohNode> node_;
  const std::shared_ptr<ContactStore> contacts_;
  const std::shared_ptr<PresenceMonitor> presence_;
  const std::shared_ptr<TransferEngine> transfers_;
  const Liveness liveness_;
  const std::shared_ptr<PairingRateLimiter> limiter_;
  const std::shared_ptr<Clock> clock_;

  // Touched only on the strand.
  std::string label_;
  std::string owner_;
  std::optional<Job> supervisor_;
  std::uint32_t pingSeq_ = 0;
  std::map<std::string, MonotonicInstant> lastPing_;
  std::map<std::string, AwaitingPong> awaitingPong_;
  std::map<std::string, MonotonicInstant> nextDial_;
  std::set<std::string> dialing_;
  std::set<std::string> helloSent_;
  std::shared_ptr<PairingSession> session_;
  std::map<std::string, PendingPairing> pending_;
  std::uint64_t nextPendingSerial_ = 0;
  std::optional<Job> task_;
  std::optional<EventStream<NodeEvent>> continuation_;

  const EventStream<NodeEvent> stream_;
};

}  // namespace vesk
