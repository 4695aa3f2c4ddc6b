/*
 * Makes two devices contacts of each other by means of a one-time secret. The offering side holds
 * at most one session in session_ and redeems a joiner's secret against it; the joining side dials
 * the peer, sends its request and waits for the answer. Joiners' waits sit in pending_, one per
 * peer, each with a serial of its own, and an answer, a timeout, a newer wait or failAllPending()
 * takes the entry out before settling it. On success both sides store the contact, record it
 * online if connected, and publish a paired event.
 */
#include <VeskKit/ContactNames.hpp>
#include <VeskKit/ControlPlane.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/VeskError.hpp>
#include <asio/dispatch.hpp>
#include <chrono>
#include <cstdio>

// Pairing: the offer this device shows, the answer to a peer's request, and
// the joiner's request with its wait.

namespace vesk {

namespace {

constexpr std::size_t shownIdLength = 12;

// A peer's text as it may appear in a log line: control characters written
// as \xNN, so that no label can forge a line of its own.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass the test for
    // below 0x20; the cast keeps such bytes unescaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Room for four characters and the terminator: a newline becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Owner "/" label " " short node id, as the offerer's log shows a requester.
std::string peerTag(const std::optional<std::string>& owner, const std::string& label,
                    const std::string& nodeId) {
  return printable(owner ? *owner : "?") + "/" + printable(label) + " " +
         nodeId.substr(0, shownIdLength);
}

}  // namespace

// ---------------------------------------------------------------------------
// Offering

asio::awaitable<std::optional<PairingCode>> ControlPlane::newPairingLink(std::string nodeId) {
  return serialized(
      [self = shared_from_this(), nodeId]() -> asio::awaitable<std::optional<PairingCode>> {
        co_return co_await self->makeOffer(nodeId);
      });
}

// Replaces the session even when the former one is still usable, so requests are from then on
// redeemed against the new secret only.
asio::awaitable<std::optional<PairingCode>> ControlPlane::makeOffer(std::string nodeId) {
  constexpr auto lifetime = std::chrono::duration<double>(PairingCode::lifetime);
  auto session =
      std::make_shared<PairingSession>(strand().get_inner_executor(), PairingCode::generateSecret(),
                                       owner_, clock_->wallNow(), lifetime.count());
  session_ = session;
  Logger::shared().log(
      LogLevel::info, "pairing: new link, valid for %ld min",
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::minutes>(PairingCode::lifetime).count()));
  co_return co_await session->code(nodeId);
}

// Shows the current offer again while it is usable, so a code already handed out keeps working;
// newPairingLink() replaces it regardless.
asio::awaitable<std::optional<PairingCode>> ControlPlane::beginPairing(std::string nodeId) {
  return serialized(
      [self = shared_from_this(), nodeId]() -> asio::awaitable<std::optional<PairingCode>> {
        // The local pointer keeps the session alive across the awaits, during which
        // cancelPairing() may reset session_.
        if (auto session = self->session_) {
          if (co_await session->isUsable(self->clock_->wallNow())) {
            co_return co_await session->code(nodeId);
          }
        }
        co_return co_await self->makeOffer(nodeId);
      });
}

asio::awaitable<std::optional<WallTime>> ControlPlane::pairingExpiry() {
  return serialized([self = shared_from_this()]() -> asio::awaitable<std::optional<WallTime>> {
    auto session = self->session_;
    if (session && co_await session->isUsable(self->clock_->wallNow())) {
      co_return session->expiry();
    }
    co_return std::nullopt;
  });
}

void ControlPlane::cancelPairing() {
  // Runs at once when already on the strand, otherwise later, so the offer may still be there when
  // this returns to a caller elsewhere.
  asio::dispatch(strand(), [self = shared_from_this()] { self->session_.reset(); });
}

// ---------------------------------------------------------------------------
// Answering a request

asio::awaitable<void> ControlPlane::answerPairRequest(Bytes secret, std::string label,
                                                      std::optional<std::string> owner,
                                                      std::string from) {
  const auto tag = peerTag(owner, label, from);
  std::optional<std::string> contactOwner;
  // A handler cannot contain co_await, so the failure is kept and the rejection is sent after the
  // try block.
  std::exception_ptr failure;
  try {
    // Comes before the session is touched, so a peer over its limit does not get to try a secret.
    if (!co_await limiter_->allow(from, clock_->wallNow())) throw PairingRefusal::rateLimited();
    auto session = session_;
    if (!session) throw PairingRefusal::noOffer();
    // A throw here skips the reset below, so a failed attempt leaves the offer in session_.
    co_await session->redeem(std::move(secret), clock_->wallNow());
    // Used up before anything else can fail; an offer made meanwhile stays.
    if (session_ == session) session_.reset();

    // An owner that trims to nothing is stored as absent, and the event then carries the label.
    if (owner) {
      auto trimmed = ContactNames::trimmed(*owner);
      if (!trimmed.empty()) contactOwner = std::move(trimmed);
    }
    // Stored before the acceptance leaves, so a joiner is not accepted when saving the contact
    // failed.
    co_await contacts_->upsert(Contact(from, label, contactOwner, clock_->wallNow(), std::nullopt));
    co_await node_->send(ControlMessage::pairAccepted(label_, owner_), from);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    Logger::shared().log(LogLevel::notice, "pairing: refused %{public}s: %{public}s", tag,
                         errorText(failure));
    // The rejection carries no reason; that goes to the log alone.
    co_await sendIgnoringFailure(ControlMessage::pairRejected(), from);
    co_return;
  }
  co_await recordOnlineIfConnected(from);
  Logger::shared().log(LogLevel::info, "pairing: accepted %{public}s", tag);
  publish(NodeEvent::paired(from, contactOwner ? *contactOwner : label));
}

// Needed because presenceChanged() sets the online state of paired contacts only, and this peer
// may have connected before it became one. A failure to record it does not undo the pairing.
asio::awaitable<void> ControlPlane::recordOnlineIfConnected(std::string peer) {
  if (!co_await node_->isConnected(peer)) co_return;
  try {
    co_await contacts_->setOnline(true, peer);
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------
// Joining

asio::awaitable<void> ControlPlane::pair(PairingCode code, std::vector<std::string> addressHints,
                                         Duration timeout) {
  return serialized([self = shared_from_this(), code, addressHints,
                     timeout]() -> asio::awaitable<void> {
    const std::string peer = code.nodeId();
    if (peer == self->node_->nodeId()) throw VeskError::pairFailed();
    bool reached = false;
    try {
      co_await self->node_->dialControl(peer, addressHints);
      reached = true;
    } catch (const std::exception&) {
    }
    // Whatever standard exception the dial raised, the caller sees the peer as offline.
    if (!reached) throw VeskError::offline(peer);

    // In place before the request leaves: the answer may come at once.
    Completion<PairingAnswer> answer;
    const auto serial = self->addPending(peer, answer);
    // Weak, so that a sleeping timer does not keep the control plane alive; the clock is captured
    // separately because the sleep needs it.
    std::weak_ptr<ControlPlane> weak = self;
    auto clock = self->clock_;
    auto timer = Job::spawn(
        self->strand(),
        [weak, clock, peer, serial, timeout](CancellationToken token) -> asio::awaitable<void> {
          try {
            co_await clock->sleep(timeout, token);
          } catch (const CancellationError&) {
            co_return;
          }
          if (auto plane = weak.lock()) plane->expirePending(peer, serial);
        });

    // Kept rather than rethrown in the handler, so that success and failure both pass through the
    // timer's cancellation.
    std::exception_ptr failure;
    std::optional<PairingAnswer> accepted;
    try {
      co_await self->node_->send(
          ControlMessage::pairRequest(code.secret(), self->label_, self->owner_), peer);
      accepted = co_await answer.wait();
      // Inside the try block: an accepted pairing that cannot be stored fails for the caller too.
      co_await self->contacts_->upsert(
          Contact(peer, accepted->label, accepted->owner, self->clock_->wallNow(), std::nullopt));
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    timer.cancel();
    if (failure) {
      // Drops the entry left behind when the send itself failed. Nobody waits on it by now, hence
      // no failure to deliver; after an answer or a timeout the entry is already gone and this
      // does nothing.
      self->expirePending(peer, serial, false);
      std::rethrow_exception(failure);
    }

    co_await self->recordOnlineIfConnected(peer);
    Logger::shared().log(LogLevel::info, "pairing: joined %{public}s %{public}s",
                         printable(accepted->label), peer.substr(0, shownIdLength));
    self->publish(NodeEvent::paired(peer, accepted->owner ? *accepted->owner : accepted->label));
  });
}

std::uint64_t ControlPlane::addPending(const std::string& peer, Completion<PairingAnswer> answer) {
  // An earlier wait for the same peer ends rather than waiting forever.
  if (auto earlier = pending_.find(peer); earlier != pending_.end()) {
    // Copied out first, since erasing invalidates the iterator.
    auto replaced = earlier->second.continuation;
    pending_.erase(earlier);
    replaced.fail(VeskError::pairFailed());
  }
  const auto serial = ++nextPendingSerial_;
  pending_[peer] = PendingPairing{std::move(answer), serial};
  return serial;
}

// Settles whichever wait the peer has now; no answer means refusal, and one that finds no wait is
// dropped.
void ControlPlane::completePending(const std::string& peer, std::optional<PairingAnswer> answer) {
  auto it = pending_.find(peer);
  if (it == pending_.end()) return;
  auto continuation = it->second.continuation;
  pending_.erase(it);
  if (answer) {
    continuation.complete(std::move(*answer));
  } else {
    continuation.fail(VeskError::pairFailed());
  }
}

void ControlPlane::expirePending(const std::string& peer, std::uint64_t serial, bool fail) {
  auto it = pending_.find(peer);
  // The serial keeps an old timer off a newer wait: if wait 4 was replaced by wait 5, the timer of
  // 4 finds 5 here and returns.
  if (it == pending_.end() || it->second.serial != serial) return;
  auto continuation = it->second.continuation;
  pending_.erase(it);
  if (fail) continuation.fail(VeskError::pairFailed());
}

void ControlPlane::failAllPending() {
  // Taken out of the member first, so that a waiter that resumes and changes pending_ cannot
  // disturb the loop.
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [peer, pending] : waiting) pending.continuation.fail(VeskError::pairFailed());
}

}  // namespace vesk
