/*
 * Runs one allocation on a TURN server as a state machine with no socket or clock of its own: the
 * owner passes in datagrams and the current time, then collects what to send with takeOutgoing()
 * and what happened with takeEvents(). Each request goes through start(), which queues its bytes
 * and records a transaction; receive() or onTimeout() takes that transaction out again and lets
 * its purpose decide what follows. Permissions and channels asked for during the allocation are
 * remembered and requested once it succeeds. After each call the owner has to drain both queues
 * and set its timer anew from nextTimeout().
 */
#include <sodium.h>
#include <stun/stunmessage.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/ChannelData.hpp>
#include <PeerNet/detail/TurnClient.hpp>
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace peernet::detail {

namespace {

using namespace std::chrono_literals;

// Permissions last 5 minutes and channel bindings 10 on the server: both are
// renewed with time to spare for a request's retransmissions.
constexpr auto kPermissionRefresh = std::chrono::minutes(4);
constexpr auto kChannelRefresh = std::chrono::minutes(8);
// Each request may meet a stale nonce this often in a row before it fails.
constexpr int kMaxStaleNonces = 3;
// Peers are learned from others: their number stays bounded.
constexpr std::size_t kMaxPermissions = 256;
// STUN's limit on USERNAME, and a password of sane length.
constexpr std::size_t kMaxUsername = 513;
constexpr std::size_t kMaxPassword = 763;

// To a request without credentials this is the usual challenge; to one with credentials it is a
// refusal. Transaction::authenticated tells the two apart.
constexpr int kUnauthorized = 401;
constexpr int kAllocationMismatch = 437;
constexpr int kStaleNonce = 438;

// How long the last transmission waits for an answer, independent of the doubling before it: 8 s
// for an initial timeout of 500 ms.
std::chrono::milliseconds lastWait(std::chrono::milliseconds initialRto) { return 16 * initialRto; }

// Permissions go by address without a port. Port 0 and normalize() give every caller the same map
// key for the same host.
asio::ip::udp::endpoint hostOnly(const asio::ip::address& ip) {
  return normalize(asio::ip::udp::endpoint(ip, 0));
}

// Runs inside the first member initializer, so bad credentials throw before the codec exists. At
// least one transmission is enforced, since start() always sends one.
TurnClient::Options checked(TurnClient::Options options) {
  if (options.username.size() > kMaxUsername || options.password.size() > kMaxPassword)
    throw std::invalid_argument("TURN credentials too long");
  options.server = normalize(options.server);
  options.maxTransmissions = std::max(options.maxTransmissions, 1);
  return options;
}

}  // namespace

// Members are initialised in the order of their declaration, so options_ has to be declared before
// serverName_ and codec_, which read it.
TurnClient::TurnClient(Options options)
    : options_(checked(std::move(options))),
      serverName_(options_.serverName.empty() ? addressText(options_.server) : options_.serverName),
      codec_(options_.username, options_.password),
      nextChannel_(kFirstChannel) {
  // The codec holds its own copy; ours is not needed again.
  sodium_memzero(options_.password.data(), options_.password.size());
  // Clearing comes second: the wipe above needs the full size, and clear() by itself would leave
  // the bytes in memory.
  options_.password.clear();
}

// ---- requests ----

void TurnClient::start(Purpose purpose, StunCodec::Request request, bool authenticated,
                       TimePoint now, asio::ip::udp::endpoint peer, int staleNonces) {
  // The bytes are kept because a retransmission repeats them unchanged, with the same transaction
  // id, so an answer to any of the copies matches.
  Transaction t{purpose,
                std::move(request.bytes),
                now + options_.initialRto,
                options_.initialRto,
                1,
                authenticated,
                staleNonces,
                peer};
  // With a single transmission allowed, the first is also the last and gets the long wait at once.
  if (t.sent >= options_.maxTransmissions) t.deadline = now + lastWait(options_.initialRto);
  // Copied into the queue before the next line moves the transaction, and its bytes, away.
  outgoing_.push_back(t.bytes);
  transactions_.insert_or_assign(request.id, std::move(t));
}

void TurnClient::allocate(TimePoint now) {
  // Works once per client: no path leads back to idle, so after a failure or a close a new client
  // is needed.
  if (state_ != State::idle) return;
  state_ = State::allocating;
  requestAllocate(now, 0);
}

void TurnClient::requestAllocate(TimePoint now, int staleNonces) {
  auto lifetime = std::uint32_t(options_.lifetime.count());
  // Whether a realm was known is stored with the transaction, because realm_ may have changed by
  // the time the answer comes.
  start(Purpose::allocate, codec_.allocate(lifetime, realm()), realm_.has_value(), now, {},
        staleNonces);
}

void TurnClient::requestRefresh(TimePoint now, int staleNonces) {
  // Holds back a second refresh, in nextTimeout() and onTimeout(), until this one is answered or
  // times out.
  refreshInFlight_ = true;
  auto lifetime = std::uint32_t(options_.lifetime.count());
  start(Purpose::refresh, codec_.refresh(lifetime, realm()), realm_.has_value(), now, {},
        staleNonces);
}

// A Refresh with lifetime 0 asks the server to delete the allocation.
void TurnClient::requestRelease(TimePoint now, int staleNonces) {
  start(Purpose::release, codec_.refresh(0, realm()), realm_.has_value(), now, {}, staleNonces);
}

void TurnClient::requestPermission(const asio::ip::address& peer, TimePoint now, int staleNonces) {
  auto at = hostOnly(peer);
  // The entry exists already when this is called, so the lookup inserts nothing. That matters to
  // allocated() and onTimeout(), which call this while looping over permissions_.
  permissions_[at.address()].inFlight = true;
  start(Purpose::permission, codec_.createPermission(at, realm()), realm_.has_value(), now, at,
        staleNonces);
}

void TurnClient::requestChannel(const asio::ip::udp::endpoint& peer, TimePoint now,
                                int staleNonces) {
  // at() throws if the peer has no entry, so callers add or find it first. A renewal uses the same
  // number again, as the server expects for a bound peer.
  auto& channel = channels_.at(peer);
  channel.inFlight = true;
  start(Purpose::channel, codec_.channelBind(channel.number, peer, realm()), realm_.has_value(),
        now, peer, staleNonces);
}

// Goes without credentials and needs no allocation, so it also serves to learn our public address
// alone. While allocated, its answer is checked for a changed address as well.
void TurnClient::requestBinding(TimePoint now) {
  if (state_ == State::closed) return;
  start(Purpose::binding, codec_.binding(), false, now);
}

// While allocating, the address is only recorded, and allocated() sends the request later. Asking
// again for one that is installed or in flight does nothing; renewals are left to onTimeout().
void TurnClient::permit(const asio::ip::address& peer, TimePoint now) {
  if (state_ != State::allocating && state_ != State::allocated) return;
  auto ip = hostOnly(peer).address();
  auto it = permissions_.find(ip);
  if (it == permissions_.end()) {
    // Only new addresses count against the limit: with 256 entries, the 257th address is refused,
    // while known ones carry on.
    if (permissions_.size() >= kMaxPermissions) {
      events_.push_back({Event::Kind::permissionFailed, hostOnly(ip), "too many relay peers"});
      return;
    }
    it = permissions_.emplace(ip, Permission{}).first;
  }
  if (state_ == State::allocated && !it->second.installed && !it->second.inFlight)
    requestPermission(ip, now, 0);
}

void TurnClient::bindChannel(const asio::ip::udp::endpoint& rawPeer, TimePoint now) {
  if (state_ != State::allocating && state_ != State::allocated) return;
  auto peer = normalize(rawPeer);
  // The permission comes first, as it is what wrap() relies on until the channel is bound, and its
  // limit also bounds the channels.
  permit(peer.address(), now);
  if (!permissions_.contains(peer.address())) return;  // refused: too many peers
  auto it = channels_.find(peer);
  if (it == channels_.end()) {
    // The permission stays, so wrap() can still reach this peer with Send indications.
    if (nextChannel_ > kLastChannel) {
      events_.push_back({Event::Kind::channelFailed, peer, "no TURN channel numbers left"});
      return;
    }
    // Numbers only count up. One given up by channelFailed() is not handed out again, as the
    // server may still have it bound to the old peer.
    auto number = std::uint16_t(nextChannel_++);
    it = channels_.emplace(peer, Channel{number}).first;
    // Entered before the server confirms the binding, so channel data that overtakes the
    // ChannelBind answer still finds its peer.
    channelPeers_.emplace(number, peer);
  }
  if (state_ == State::allocated && !it->second.bound && !it->second.inFlight)
    requestChannel(peer, now, 0);
}

void TurnClient::close(TimePoint now) {
  auto was = state_;
  if (was == State::closing || was == State::closed) return;
  // Has to come before requestRelease(), whose transaction it would otherwise drop.
  abandonAll();
  permissions_.clear();
  channels_.clear();
  channelPeers_.clear();
  // Only a live allocation needs releasing. The client then stays in closing, and the owner has to
  // keep passing datagrams and timeouts until the closed event; from other states that event is
  // queued at once.
  if (was == State::allocated) {
    state_ = State::closing;
    requestRelease(now, 0);
    return;
  }
  finishClose({});
}

// ---- answers ----

TurnClient::Incoming TurnClient::discard(Drop why) {
  ++drops_[std::size_t(why)];
  return {Incoming::Kind::dropped, why, {}, {}};
}

TurnClient::Incoming TurnClient::receive(std::span<const std::uint8_t> datagram, TimePoint now) {
  if (datagram.empty()) return discard(Drop::notStun);
  // The top two bits of the first byte tell the formats apart: 01 is ChannelData, 00 is STUN, the
  // rest is neither. So 0x40 gives 0x40 and is channel data, 0x01 gives 0 and goes to the codec,
  // and 0x80 is dropped.
  if ((datagram[0] & 0xC0) == 0x40) {
    auto view = parseChannelData(datagram);
    if (!view) return discard(Drop::malformed);
    auto it = channelPeers_.find(view->channel);
    if (it == channelPeers_.end()) return discard(Drop::unknownChannel);
    return {Incoming::Kind::data, Drop::none, it->second, view->payload};
  }
  if ((datagram[0] & 0xC0) != 0) return discard(Drop::notStun);

  auto reply = codec_.parse(datagram);
  switch (reply.status) {
    case StunReply::Status::ok:
      break;
    case StunReply::Status::notStun:
      return discard(Drop::notStun);
    case StunReply::Status::malformed:
      return discard(Drop::malformed);
    case StunReply::Status::unmatched:
      return discard(Drop::unmatched);
    case StunReply::Status::badIntegrity:
      return discard(Drop::badIntegrity);
    case StunReply::Status::unknownAttribute: {
      // The answer was genuine, and ended its transaction: it fails.
      auto it = transactions_.find(reply.id);
      if (it != transactions_.end()) {
        auto t = std::move(it->second);
        transactions_.erase(it);
        StunReply failed = reply;
        failed.kind = StunReply::Kind::error;
        // Code 0 matches none of the codes handled specially, so the request is neither retried
        // nor taken for a challenge, and says() gives the text alone.
        failed.errorCode = 0;
        failed.errorReason = "an attribute we do not understand";
        onAnswer(std::move(t), failed, now);
      }
      // Counted as dropped although onAnswer() may have queued events or changed the state, so the
      // owner has to look at the queues after a dropped datagram too.
      return discard(Drop::unknownAttribute);
    }
  }

  if (reply.kind == StunReply::Kind::indication) {
    // hasData tells an empty DATA attribute, which is accepted, from a missing one.
    if (reply.method != STUN_IND_DATA || !reply.peer || !reply.hasData)
      return discard(Drop::unexpected);
    // An entry is enough here, installed or not, so data that arrives ahead of the
    // CreatePermission answer is delivered. The payload returned below points into `datagram`.
    if (!permissions_.contains(reply.peer->address())) return discard(Drop::unexpectedPeer);
    return {Incoming::Kind::data, Drop::none, *reply.peer, reply.data};
  }

  auto it = transactions_.find(reply.id);
  if (it == transactions_.end()) return discard(Drop::unmatched);
  // Taken out of the map first: handling the answer may start new requests or, through fail(),
  // clear the map, and either could invalidate the iterator.
  auto t = std::move(it->second);
  transactions_.erase(it);
  onAnswer(std::move(t), reply, now);
  return {Incoming::Kind::control, Drop::none, {}, {}};
}

std::string TurnClient::says(const StunReply& reply) const {
  if (reply.errorCode == 0) return reply.errorReason;
  return reply.errorText();
}

void TurnClient::onAnswer(Transaction t, const StunReply& reply, TimePoint now) {
  switch (t.purpose) {
    case Purpose::binding:
      if (reply.kind == StunReply::Kind::success && reply.mapped) {
        // Done in every state, so that a Binding reports our address even without an allocation.
        learnReflexive(reply.mapped);
        if (state_ != State::allocated) return;
        // The Allocate answer may have carried no mapped address; then the first Binding answer
        // afterwards sets the one to compare with.
        if (!allocatedFrom_) {
          allocatedFrom_ = reply.mapped;
        } else if (*allocatedFrom_ != *reply.mapped) {
          // A NAT that moved us to another address has left the allocation
          // with the old one: nothing relayed reaches us any more, and the
          // server would only say so at the next refresh, minutes away.
          return fail("TURN server " + serverName_ + " sees us at " + addressText(*reply.mapped) +
                      " now, not at " + addressText(*allocatedFrom_) +
                      ": our allocation stayed with the old address");
        }
      } else {
        events_.push_back({Event::Kind::bindingFailed,
                           {},
                           "STUN server " + serverName_ +
                               (reply.kind == StunReply::Kind::success
                                    ? " answered without our address"
                                    : " refused Binding (" + says(reply) + ")")});
      }
      return;
    case Purpose::allocate:
      return onAllocateAnswer(t, reply, now);
    case Purpose::refresh:
      return onRefreshAnswer(t, reply, now);
    case Purpose::permission:
      return onPermissionAnswer(t, reply, now);
    case Purpose::channel:
      return onChannelAnswer(t, reply, now);
    case Purpose::release:
      if (reply.kind == StunReply::Kind::success) return finishClose({});
      // Apart from a stale nonce, a refusal still ends in closed, with the reason in the event:
      // there is nothing left to try.
      if (retryStale(t, reply, now)) return;
      return finishClose("TURN server " + serverName_ + " refused to release our allocation (" +
                         says(reply) + ")");
  }
}

// Sends the request again under the server's new nonce and returns true, or returns false if the
// caller should treat the answer as final. The count travels with each new transaction: attempts
// 0, 1 and 2 are followed by another, and a 438 to attempt 3 is final, so a request is made at
// most four times in a row.
bool TurnClient::retryStale(const Transaction& t, const StunReply& reply, TimePoint now) {
  if (reply.errorCode != kStaleNonce || reply.challenge.nonce.empty() ||
      t.staleNonces >= kMaxStaleNonces)
    return false;
  if (!realm_) realm_.emplace();
  // A server may send only a new nonce; the realm learned earlier then stays. The new nonce serves
  // all later requests, not just this one.
  if (!reply.challenge.realm.empty()) realm_->realm = reply.challenge.realm;
  realm_->nonce = reply.challenge.nonce;
  // Without a realm the request could not be authenticated.
  if (realm_->realm.empty()) return false;
  auto stale = t.staleNonces + 1;
  switch (t.purpose) {
    case Purpose::binding:
      return false;
    case Purpose::allocate:
      requestAllocate(now, stale);
      break;
    case Purpose::refresh:
      requestRefresh(now, stale);
      break;
    case Purpose::permission:
      requestPermission(t.peer.address(), now, stale);
      break;
    case Purpose::channel:
      requestChannel(t.peer, now, stale);
      break;
    case Purpose::release:
      requestRelease(now, stale);
      break;
  }
  return true;
}

void TurnClient::onAllocateAnswer(const Transaction& t, const StunReply& reply, TimePoint now) {
  if (state_ != State::allocating) return;
  if (reply.kind == StunReply::Kind::success) return allocated(reply, now);
  if (retryStale(t, reply, now)) return;
  // The normal opening: the first Allocate goes out bare, the 401 brings realm and nonce, and the
  // second carries credentials. A 401 to that second one falls through to the refusal below.
  if (reply.errorCode == kUnauthorized && !t.authenticated) {
    if (reply.challenge.realm.empty() || reply.challenge.nonce.empty())
      return fail("TURN server " + serverName_ + " asked for credentials without a realm");
    realm_ = reply.challenge;
    return requestAllocate(now, 0);
  }
  if (reply.errorCode == kUnauthorized)
    return fail("TURN server " + serverName_ + " refused our credentials (" + says(reply) + ")");
  fail("TURN server " + serverName_ + " refused the allocation (" + says(reply) + ")");
}

void TurnClient::allocated(const StunReply& reply, TimePoint now) {
  if (!reply.relayed) return fail("TURN server " + serverName_ + " allocated no relayed address");
  // Zero would put the first refresh at this very moment, for an allocation that has already
  // ended.
  if (reply.lifetime && *reply.lifetime == 0)
    return fail("TURN server " + serverName_ + " allocated for no time");
  relayed_ = reply.relayed;
  // The server's lifetime counts, not the one we asked for, which is only the fallback. Refreshing
  // at half of it, after 300 s of 600, leaves the other half for retransmissions.
  granted_ = reply.lifetime ? std::chrono::seconds(*reply.lifetime) : options_.lifetime;
  refreshAt_ = now + granted_ / 2;
  state_ = State::allocated;
  events_.push_back({Event::Kind::allocated, *relayed_, {}});
  learnReflexive(reply.mapped);
  allocatedFrom_ = reply.mapped;
  // What was asked for while allocating.
  for (auto& [ip, p] : permissions_)
    if (!p.inFlight) requestPermission(ip, now, 0);
  // start() touches neither map, so both loops may send while iterating.
  for (auto& [peer, c] : channels_)
    if (!c.inFlight) requestChannel(peer, now, 0);
}

void TurnClient::onRefreshAnswer(const Transaction& t, const StunReply& reply, TimePoint now) {
  // Cleared before anything else, so that a retry for a stale nonce can set it again.
  refreshInFlight_ = false;
  if (state_ != State::allocated) return;
  if (reply.kind == StunReply::Kind::success) {
    // An answer without a lifetime leaves the previous one in force.
    if (reply.lifetime) granted_ = std::chrono::seconds(*reply.lifetime);
    if (granted_.count() == 0) return fail("TURN server " + serverName_ + " ended our allocation");
    refreshAt_ = now + granted_ / 2;
    return;
  }
  if (retryStale(t, reply, now)) return;
  // Both ways end in fail(); this code only earns a clearer message, since the allocation is gone
  // rather than refused.
  if (reply.errorCode == kAllocationMismatch)
    return fail("TURN server " + serverName_ + " no longer holds our allocation (" + says(reply) +
                ")");
  fail("TURN server " + serverName_ + " refused to refresh our allocation (" + says(reply) + ")");
}

void TurnClient::onPermissionAnswer(const Transaction& t, const StunReply& reply, TimePoint now) {
  auto it = permissions_.find(t.peer.address());
  // The entry may have been removed since the request went out; a late answer is then ignored.
  if (state_ != State::allocated || it == permissions_.end()) return;
  it->second.inFlight = false;
  if (reply.kind == StunReply::Kind::success) {
    // Renewals come through here as well, and only the first success is reported. The entry stays
    // installed while a renewal is in flight, so traffic does not pause.
    bool first = !it->second.installed;
    it->second.installed = true;
    it->second.refreshAt = now + kPermissionRefresh;
    if (first) events_.push_back({Event::Kind::permitted, t.peer, {}});
    return;
  }
  if (retryStale(t, reply, now)) return;
  permissionFailed(t.peer.address(), "TURN server " + serverName_ + " refused a permission for " +
                                         t.peer.address().to_string() + " (" + says(reply) + ")");
}

void TurnClient::onChannelAnswer(const Transaction& t, const StunReply& reply, TimePoint now) {
  auto it = channels_.find(t.peer);
  if (state_ != State::allocated || it == channels_.end()) return;
  it->second.inFlight = false;
  if (reply.kind == StunReply::Kind::success) {
    bool first = !it->second.bound;
    it->second.bound = true;
    it->second.refreshAt = now + kChannelRefresh;
    if (first) events_.push_back({Event::Kind::channelBound, t.peer, {}});
    return;
  }
  if (retryStale(t, reply, now)) return;
  // Costs the peer its channel alone. Its permission remains, and wrap() goes back to Send
  // indications.
  channelFailed(t.peer, "TURN server " + serverName_ + " refused a channel to " +
                            addressText(t.peer) + " (" + says(reply) + ")");
}

// ---- time ----

std::optional<TurnClient::TimePoint> TurnClient::nextTimeout() const {
  // Has to mirror the conditions in onTimeout(): a time named here but not acted on there would
  // wake the owner again and again, and one left out would be slept through. Whatever is in flight
  // is covered by its transaction's deadline. Empty means nothing is pending.
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint at) {
    if (!next || at < *next) next = at;
  };
  for (auto& [id, t] : transactions_) consider(t.deadline);
  if (state_ == State::allocated) {
    if (!refreshInFlight_) consider(refreshAt_);
    for (auto& [ip, p] : permissions_)
      if (p.installed && !p.inFlight) consider(p.refreshAt);
    for (auto& [peer, c] : channels_)
      if (c.bound && !c.inFlight) consider(c.refreshAt);
  }
  return next;
}

void TurnClient::onTimeout(TimePoint now) {
  // The ids are collected first, because handling one may erase others or clear the whole map.
  std::vector<StunTransactionId> due;
  for (auto& [id, t] : transactions_)
    if (t.deadline <= now) due.push_back(id);
  for (auto& id : due) {
    auto it = transactions_.find(id);
    if (it == transactions_.end()) continue;  // ended by an earlier one's failure
    auto& t = it->second;
    if (t.sent < options_.maxTransmissions) {
      ++t.sent;
      t.rto *= 2;
      // Counted from now rather than from the old deadline, so a late call does not cause a burst.
      // With 500 ms and three transmissions, requests go out at 0, 0.5 and 1.5 s, and the client
      // gives up at 9.5 s.
      t.deadline =
          now + (t.sent >= options_.maxTransmissions ? lastWait(options_.initialRto) : t.rto);
      outgoing_.push_back(t.bytes);
      continue;
    }
    auto ended = std::move(t);
    transactions_.erase(it);
    // The codec keeps its own record of the request; without this, a late answer would still pass
    // its checks.
    codec_.forget(id);
    onTimedOut(ended, now);
  }
  // A timeout above may have failed or closed the client, and then nothing is left to renew.
  if (state_ != State::allocated) return;
  if (!refreshInFlight_ && refreshAt_ <= now) requestRefresh(now, 0);
  for (auto& [ip, p] : permissions_)
    if (p.installed && !p.inFlight && p.refreshAt <= now) requestPermission(ip, now, 0);
  for (auto& [peer, c] : channels_)
    if (c.bound && !c.inFlight && c.refreshAt <= now) requestChannel(peer, now, 0);
}

// Losing an Allocate or Refresh fails the whole client, a permission or channel only its peer, and
// a Binding is merely reported. A release that gets no answer still closes.
void TurnClient::onTimedOut(const Transaction& t, TimePoint) {
  switch (t.purpose) {
    case Purpose::binding:
      events_.push_back({Event::Kind::bindingFailed,
                         {},
                         "STUN server " + serverName_ + " did not answer Binding"});
      return;
    case Purpose::allocate:
      if (state_ == State::allocating)
        fail("TURN server " + serverName_ + " did not answer Allocate");
      return;
    case Purpose::refresh:
      refreshInFlight_ = false;
      if (state_ == State::allocated)
        fail("TURN server " + serverName_ + " stopped answering (Refresh)");
      return;
    case Purpose::permission:
      if (auto it = permissions_.find(t.peer.address()); it != permissions_.end()) {
        it->second.inFlight = false;
        permissionFailed(t.peer.address(), "TURN server " + serverName_ +
                                               " did not answer CreatePermission for " +
                                               t.peer.address().to_string());
      }
      return;
    case Purpose::channel:
      if (auto it = channels_.find(t.peer); it != channels_.end()) {
        it->second.inFlight = false;
        channelFailed(t.peer, "TURN server " + serverName_ + " did not answer ChannelBind to " +
                                  addressText(t.peer));
      }
      return;
    case Purpose::release:
      return finishClose("TURN server " + serverName_ + " did not answer the release");
  }
}

// ---- state ----

void TurnClient::fail(std::string text) {
  abandonAll();
  permissions_.clear();
  channels_.clear();
  channelPeers_.clear();
  relayed_.reset();
  allocatedFrom_.reset();
  state_ = State::failed;
  failure_ = text;
  events_.push_back({Event::Kind::failed, {}, std::move(text)});
}

// The text is empty when the release succeeded or none was sent. The peer maps need no clearing
// here, as close() has emptied them already.
void TurnClient::finishClose(std::string text) {
  abandonAll();
  relayed_.reset();
  allocatedFrom_.reset();
  state_ = State::closed;
  events_.push_back({Event::Kind::closed, {}, std::move(text)});
}

void TurnClient::abandonAll() {
  // The codec has to drop its records together with ours, or the two would disagree on which
  // answers are expected. The inFlight marks of permissions and channels are not reset, so callers
  // clear those maps.
  for (auto& [id, t] : transactions_) codec_.forget(id);
  transactions_.clear();
  refreshInFlight_ = false;
}

void TurnClient::learnReflexive(const std::optional<asio::ip::udp::endpoint>& mapped) {
  // Reported the first time and on each change, not for every answer that repeats the address.
  if (!mapped || mapped == reflexive_) return;
  reflexive_ = mapped;
  events_.push_back({Event::Kind::reflexive, *mapped, {}});
}

void TurnClient::permissionFailed(const asio::ip::address& peer, std::string text) {
  // `peer` is used again below, so it must not refer to the key erased here; callers pass an
  // address taken from the transaction.
  permissions_.erase(peer);
  // Channels depend on the permission, so those to every port of this address go too. They get no
  // channelFailed events: the one permissionFailed event stands for them all. A ChannelBind answer
  // still to come finds no entry and is ignored.
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->first.address() == peer) {
      channelPeers_.erase(it->second.number);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  events_.push_back({Event::Kind::permissionFailed, hostOnly(peer), std::move(text)});
}

void TurnClient::channelFailed(const asio::ip::udp::endpoint& peer, std::string text) {
  if (auto it = channels_.find(peer); it != channels_.end()) {
    channelPeers_.erase(it->second.number);
    channels_.erase(it);
  }
  events_.push_back({Event::Kind::channelFailed, peer, std::move(text)});
}

// ---- data ----

std::optional<std::vector<std::uint8_t>> TurnClient::wrap(const asio::ip::udp::endpoint& rawPeer,
                                                          std::span<const std::uint8_t> payload) {
  if (state_ != State::allocated || payload.size() > kMaxChannelDataPayload) return std::nullopt;
  auto peer = normalize(rawPeer);
  // A bound channel is preferred for its small header. Until then a Send indication does, and for
  // that an entry is enough, even one the server has not confirmed yet.
  if (auto channel = channelFor(peer)) return wrapChannelData(*channel, payload);
  if (!permissions_.contains(peer.address())) return std::nullopt;
  return codec_.sendIndication(peer, payload);
}

std::optional<std::uint16_t> TurnClient::channelFor(const asio::ip::udp::endpoint& peer) const {
  auto it = channels_.find(normalize(peer));
  if (it == channels_.end() || !it->second.bound) return std::nullopt;
  return it->second.number;
}

bool TurnClient::permitted(const asio::ip::address& peer) const {
  auto it = permissions_.find(hostOnly(peer).address());
  // Stricter than wrap(): true only once the server has confirmed the permission.
  return it != permissions_.end() && it->second.installed;
}

std::vector<std::vector<std::uint8_t>> TurnClient::takeOutgoing() {
  // Moves the buffers out in the order they were queued. The emptied elements remain in outgoing_
  // until the clear() below.
  std::vector<std::vector<std::uint8_t>> out(std::make_move_iterator(outgoing_.begin()),
                                             std::make_move_iterator(outgoing_.end()));
  outgoing_.clear();
  return out;
}

std::vector<TurnClient::Event> TurnClient::takeEvents() { return std::exchange(events_, {}); }

}  // namespace peernet::detail
