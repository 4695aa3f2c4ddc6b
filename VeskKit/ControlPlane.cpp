/*
 * Runs the control protocol from two jobs on one strand. The event job takes node events one by
 * one, sends presence changes and control messages to their handlers and republishes the rest; the
 * supervisor job repeats a pass of liveness check, dialling and limiter pruning, then sleeps one
 * tick. Both work on the same tables, so a check and the update that depends on it must not have a
 * co_await between them. dialing_ and nextDial_ keep a peer from being dialled twice or too soon,
 * and helloSent_ keeps greetings from being repeated.
 */
#include <VeskKit/ContactNames.hpp>
#include <VeskKit/ControlPlane.hpp>
#include <VeskKit/ProtocolVersion.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <chrono>

namespace vesk {

namespace {

// The text without leading and trailing spaces and tabs is not empty.
bool hasMoreThanSpacesAndTabs(const std::string& text) {
  // Only spaces and tabs count as blank: "" and " \t" give false, but a lone line break gives
  // true.
  return text.find_first_not_of(" \t") != std::string::npos;
}

}  // namespace

// Members are initialised in declaration order, and stream_ is copied from continuation_, so
// continuation_ must stay declared before it.
ControlPlane::ControlPlane(asio::any_io_executor executor, std::shared_ptr<IrohNode> node,
                           std::shared_ptr<ContactStore> contacts,
                           std::shared_ptr<PresenceMonitor> presence,
                           std::shared_ptr<TransferEngine> transfers, std::string label,
                           std::string owner, Liveness liveness, std::shared_ptr<Clock> clock)
    : SerializedComponent(executor),
      node_(std::move(node)),
      contacts_(std::move(contacts)),
      presence_(std::move(presence)),
      transfers_(std::move(transfers)),
      liveness_(liveness),
      limiter_(std::make_shared<PairingRateLimiter>(executor)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>(executor)),
      label_(std::move(label)),
      owner_(std::move(owner)),
      continuation_(EventStream<NodeEvent>()),
      stream_(*continuation_) {}

// Jobs hold the control plane while they run, so none is left here; a host
// still reading the stream sees it end.
ControlPlane::~ControlPlane() { stream_.finish(); }

void ControlPlane::publish(NodeEvent event) {
  // stop() empties continuation_, so whatever a handler still publishes afterwards is dropped.
  if (continuation_) continuation_->push(std::move(event));
}

// ---------------------------------------------------------------------------
// Jobs

void ControlPlane::run() {
  asio::dispatch(strand(), [self = shared_from_this()] {
    // task_ stands for both jobs, so a second run() starts neither. Only stop() clears it; a job
    // that ends by itself leaves it set.
    if (self->task_) return;
    self->task_ = Job::spawn(
        self->strand(), self->weak_from_this(),
        [](std::shared_ptr<ControlPlane> plane, CancellationToken token) -> asio::awaitable<void> {
          auto events = plane->node_->events();
          for (;;) {
            auto event = co_await events.next(token);
            if (!event) co_return;
            // The next event is not taken until this one is handled, which keeps messages in
            // arrival order but lets a slow handler delay all that follow.
            co_await plane->handleEvent(std::move(*event));
          }
        });
    self->supervisor_ = Job::spawn(
        self->strand(), self->weak_from_this(),
        [](std::shared_ptr<ControlPlane> plane, CancellationToken token) -> asio::awaitable<void> {
          for (;;) {
            if (token.isCancelled()) co_return;
            co_await plane->supervisePass();
            try {
              // Cancelling ends the sleep with an exception, which is swallowed so that the check
              // at the top of the loop is the single way out. The first pass runs before any
              // sleep, directly after run().
              co_await plane->clock_->sleep(plane->liveness_.tick, token);
            } catch (const CancellationError&) {
            }
          }
        });
  });
}

void ControlPlane::stop() {
  asio::dispatch(strand(), [self = shared_from_this()] {
    if (self->task_) self->task_->cancel();
    self->task_.reset();
    if (self->supervisor_) self->supervisor_->cancel();
    self->supervisor_.reset();
    self->failAllPending();
    if (self->continuation_) self->continuation_->finish();
    self->continuation_.reset();
  });
}

asio::awaitable<void> ControlPlane::handleEvent(NodeEvent event) {
  if (auto presence = event.as<NodeEvent::Presence>()) {
    co_await presenceChanged(*presence);
  } else if (auto control = event.as<NodeEvent::Control>()) {
    co_await handle(control->message, control->from);
  } else {
    publish(std::move(event));
  }
}

asio::awaitable<void> ControlPlane::supervisePass() {
  // A failing step must not end the supervisor: the next pass tries again.
  try {
    // Each step has its own try, so a failing liveness check still leaves this pass its dialling.
    co_await livenessTick();
  } catch (const std::exception&) {
  }
  try {
    co_await dialTick();
  } catch (const std::exception&) {
  }
  co_await limiter_->prune(clock_->wallNow());
}

// ---------------------------------------------------------------------------
// Dialling

asio::awaitable<void> ControlPlane::dialTick() {
  // Read before the waits below, so the whole pass compares against one instant.
  const auto now = clock_->now();
  const auto& own = node_->nodeId();
  auto contacts = co_await contacts_->contacts();
  auto connected = co_await node_->connectedPeers();
  const std::set<std::string> channels(connected.begin(), connected.end());
  for (const auto& contact : contacts) {
    const auto& peer = contact.nodeId();
    // Both ends apply the same rule to the same two ids, so one dials and the other waits, instead
    // of both opening a channel at once.
    if (DialRule::role(own, peer) != DialRule::Role::dial) continue;
    if (dialing_.contains(peer)) continue;
    if (channels.contains(peer)) continue;
    // An instant that equals now is due: with a redial set for 12.0 s, a pass at 11.5 s skips the
    // peer and one at 12.0 s dials it.
    if (auto next = nextDial_.find(peer); next != nextDial_.end() && next->second > now) continue;
    // Marked before the job is spawned, because a dial may outlast several ticks and later passes
    // must see it as under way.
    dialing_.insert(peer);
    Job::spawn(strand(), weak_from_this(),
               [peer](std::shared_ptr<ControlPlane> self,
                      CancellationToken) -> asio::awaitable<void> { co_await self->dial(peer); });
  }
}

asio::awaitable<void> ControlPlane::dial(std::string peer) {
  bool connected = false;
  try {
    co_await node_->dialControl(peer, {});
    connected = true;
  } catch (const std::exception&) {
  }
  if (connected) {
    nextDial_.erase(peer);
    co_await sendHelloIfNeeded(peer);
    dialing_.erase(peer);
    co_return;
  }
  // If the monitor cannot give a delay it stays 0, and the peer is due again on the next pass.
  double delay = 0;
  try {
    delay = co_await presence_->nextDelay(peer);
  } catch (const std::exception&) {
  }
  // Seconds become whole milliseconds, with the fraction cut off: 1.5 gives 1500 ms.
  auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(delay * 1000.0));
  // The clock is read again here, so the wait counts from the failure and not from the start of
  // the dial.
  nextDial_[peer] = clock_->now() + wait;
  // Cleared only after nextDial_ is set. Clearing it before the wait for the delay would let a
  // pass dial the peer again without any backoff.
  dialing_.erase(peer);
}

// ---------------------------------------------------------------------------
// Dispatch

asio::awaitable<void> ControlPlane::handle(ControlMessage message, std::string from) {
  using M = ControlMessage;
  // The pointers from as() point into `message`, which lives in this coroutine's frame, so they
  // stay valid across the waits below.
  if (auto hello = message.as<M::Hello>()) {
    co_await receiveHello(*hello, from);
  } else if (auto ping = message.as<M::Ping>()) {
    co_await sendIgnoringFailure(M::pong(ping->seq), from);
  } else if (auto pong = message.as<M::Pong>()) {
    co_await handlePong(pong->seq, from);
  } else if (auto request = message.as<M::PairRequest>()) {
    co_await answerPairRequest(request->secret, request->label, request->owner, from);
  } else if (auto accepted = message.as<M::PairAccepted>()) {
    completePending(from, PairingAnswer{accepted->label, accepted->owner});
  } else if (message.is<M::PairRejected>()) {
    // No answer stands for a refusal: the waiting pair() fails with pairFailed.
    completePending(from, std::nullopt);
  } else if (auto offer = message.as<M::Offer>()) {
    auto event = co_await transfers_->handleOffer(offer->offer, from);
    if (event) publish(std::move(*event));
  } else if (auto progress = message.as<M::Progress>()) {
    transfers_->handleProgress(progress->transferId, progress->bytes, from);
  } else if (message.is<M::Accept>() || message.is<M::Decline>() || message.is<M::Complete>() ||
             message.is<M::Failed>() || message.is<M::Cancel>()) {
    // The message may be moved here because this branch tests with is() and holds no pointer into
    // it.
    transfers_->deliver(std::move(message), from);
  }
  // unknown: a newer peer's message, ignored.
}

// ---------------------------------------------------------------------------
// Greeting

asio::awaitable<void> ControlPlane::sendIgnoringFailure(ControlMessage message, std::string to) {
  // Informing messages are not waited for: a slow or dead channel must not
  // hold up the caller, and liveness finds dead channels anyway. Spawned in
  // call order on the strand, they reach the node in that order.
  auto node = node_;
  // The coroutine owns the node pointer, message and peer, since the caller may be gone before the
  // send ends. It does not capture the control plane, so a stuck send does not keep that alive.
  asio::co_spawn(
      strand(),
      [node, message = std::move(message), to = std::move(to)]() -> asio::awaitable<void> {
        try {
          co_await node->send(message, to);
        } catch (const std::exception&) {
        }
      },
      asio::detached);
  co_return;
}

asio::awaitable<void> ControlPlane::sendHelloIfNeeded(std::string peer) {
  if (helloSent_.contains(peer)) co_return;
  // Recorded before sending: a finished dial and an incoming hello can both ask for a greeting,
  // and only the first may send it.
  helloSent_.insert(peer);
  co_await sendIgnoringFailure(ControlMessage::hello(label_, owner_, ProtocolVersion::current),
                               peer);
}

asio::awaitable<void> ControlPlane::receiveHello(const ControlMessage::Hello& hello,
                                                 std::string from) {
  auto stored = co_await contacts_->contact(from);
  // A hello never creates a contact; a peer that is not stored is only greeted back.
  if (stored) {
    auto updated = *stored;
    // A blank label, or an absent or blank owner, keeps what is stored, so a peer cannot erase its
    // names.
    if (hasMoreThanSpacesAndTabs(hello.label)) updated.setLabel(hello.label);
    if (hello.owner) {
      auto owner = ContactNames::trimmed(*hello.owner);
      if (!owner.empty()) updated.setOwner(std::move(owner));
    }
    // Hellos repeat on every reconnect, so the store is written only when something changed.
    if (!(updated == *stored)) {
      try {
        co_await contacts_->upsert(std::move(updated));
      } catch (const std::exception&) {
      }
    }
  }
  co_await sendHelloIfNeeded(from);
}

asio::awaitable<void> ControlPlane::broadcastHello() {
  auto peers = co_await node_->connectedPeers();
  for (auto& peer : peers) {
    // Skips the helloSent_ check on purpose: peers that were already greeted must learn the new
    // value.
    co_await sendIgnoringFailure(ControlMessage::hello(label_, owner_, ProtocolVersion::current),
                                 std::move(peer));
  }
}

asio::awaitable<void> ControlPlane::setLabel(std::string label) {
  return setGreeting(&ControlPlane::label_, std::move(label));
}

asio::awaitable<void> ControlPlane::setOwner(std::string owner) {
  return setGreeting(&ControlPlane::owner_, std::move(owner));
}

asio::awaitable<void> ControlPlane::setGreeting(std::string ControlPlane::*field,
                                                std::string value) {
  return serialized([self = shared_from_this(), field, value]() -> asio::awaitable<void> {
    auto trimmed = ContactNames::trimmed(value);
    // Compared after trimming, so " Den " over a stored "Den" sends nothing.
    if (trimmed.empty() || trimmed == (*self).*field) co_return;
    (*self).*field = std::move(trimmed);
    co_await self->broadcastHello();
  });
}

// ---------------------------------------------------------------------------
// For tests

asio::awaitable<ControlPlane::LivenessState> ControlPlane::livenessState() {
  return serialized([self = shared_from_this()]() -> asio::awaitable<LivenessState> {
    // The tables are copied in one turn on the strand without a wait, so they match one another.
    LivenessState state;
    state.pingSeq = self->pingSeq_;
    for (const auto& [peer, entry] : self->awaitingPong_) state.awaitingPong.insert(peer);
    state.dialing = self->dialing_;
    state.nextDial = self->nextDial_;
    state.helloSent = self->helloSent_;
    co_return state;
  });
}

asio::awaitable<void> ControlPlane::setPingSeq(std::uint32_t last) {
  return serialized([self = shared_from_this(), last]() -> asio::awaitable<void> {
    self->pingSeq_ = last;
    co_return;
  });
}

}  // namespace vesk
