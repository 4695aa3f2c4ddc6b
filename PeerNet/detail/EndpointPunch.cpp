// A relayed connection moves to a direct path once one opens. The dialer
// (ngtcp2 lets only the client migrate) tries the peer's direct addresses
// one by one with path validation; the accepting side, which may be behind
// a NAT that drops what it has not sent toward, sends small datagrams from
// its own socket to the dialer's addresses so that the dialer's challenges
// get in. The first rounds come fast; after them both sides go on slowly for
// as long as the connection stays relayed, slower each round, asking the DHT
// for the peer's addresses again each time: a NAT may start keeping ports
// later, and a symmetric one never lets a punch through, the connection
// working on through the relay meanwhile. News that a path may have changed
// (an address of the peer's or ours, the relayed path going quiet) starts a
// round at once. A connection that went direct and later fell back to the
// relay is searched for and punched for again, from the first rounds.

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/EndpointCore.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace peernet::detail {

using asio::ip::udp;

void EndpointCore::seekDirectPath(const std::shared_ptr<QuicConnection>& c, NodeAddr addr) {
  if (closed_ || !c->relay() || !c->remoteNodeId()) return;
  addr.nodeId = *c->remoteNodeId();
  std::weak_ptr<QuicConnection> weak = c;
  if (c->isServer()) {
    // One run of rounds a connection: one still running (its connection
    // went direct and back before it looked) starts over instead.
    if (auto running = punching_.find(weak); running != punching_.end()) {
      running->second.startOver = true;
      bookSignal_.notify();
      return;
    }
    PathWatch watch;
    watch.ownAddresses = serverAddressesChanged_.load();
    punching_.emplace(weak, watch);
    asio::co_spawn(
        strand_, [self = shared_from_this(), weak] { return self->punchRounds(weak); },
        asio::detached);
    return;
  }
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), weak, addr = std::move(addr)] {
        return self->searchDirect(weak, addr);
      },
      asio::detached);
}

void EndpointCore::pathMoved(std::shared_ptr<QuicConnection> c) {
  // The accepting side only follows the dialer's moves. Brought back to a
  // relay, it punches again, as the dialer searches again and its NAT may let
  // the dialer in only then; gone direct, its rounds end now.
  if (c->isServer() && c->remoteNodeId()) {
    if (c->relay())
      seekDirectPath(c, {*c->remoteNodeId(), std::nullopt, {}});
    else if (punching_.contains(c))
      bookSignal_.notify();
  }
  if (hooks_.pathMoved) hooks_.pathMoved();
}

bool EndpointCore::stillRelayed(const std::shared_ptr<QuicConnection>& c) const {
  return c && !closed_ && c->relay() && c->state() == QuicConnection::State::established &&
         !c->closeInfoNow();
}

std::vector<udp::endpoint> EndpointCore::directCandidates(const QuicConnection& c,
                                                          const NodeAddr& addr) {
  // Addresses on a relay are no direct paths: the peer's on this
  // connection, those its record gives, our own allocation's.
  std::vector<udp::endpoint> relayed{normalize(c.remote())};
  if (const auto* known = relayedOf_.find(addr.nodeId))
    relayed.insert(relayed.end(), known->begin(), known->end());
  if (relay_) relayed.push_back(normalize(relay_->relayedAddress()));
  bool v6 = local_.address().is_v6();
  std::vector<udp::endpoint> reachable;
  for (auto& ep : candidatesFor(addr))
    if (!ep.address().is_v6() || v6) reachable.push_back(ep);  // what our socket can send to
  return punchCandidates(reachable, relayed, punchSchedule_.candidates);
}

bool EndpointCore::relayStalled(const QuicConnection& c, PathWatch& watch) const {
  auto now = std::chrono::steady_clock::now();
  if (auto got = c.packetsReceived(); got != watch.heard) {
    watch.heard = got;
    watch.heardAt = now;
    watch.stallTold = false;
    return false;
  }
  if (watch.stallTold || now - watch.heardAt < punchSchedule_.stallCheck ||
      c.probeTimeouts() < punchSchedule_.stallProbes)
    return false;
  watch.stallTold = true;
  return true;
}

void EndpointCore::lookUpPeerAgain(const NodeId& peer, bool steady) {
  if (global_) global_->lookUp(peer);
  if (hooks_.peerLookedUp) hooks_.peerLookedUp(steady);
}

asio::awaitable<bool> EndpointCore::waitForCandidates(std::weak_ptr<QuicConnection> weak,
                                                      const NodeAddr& addr,
                                                      std::chrono::steady_clock::time_point until,
                                                      std::vector<udp::endpoint> seen,
                                                      PathWatch& watch) {
  for (;;) {
    {
      auto c = weak.lock();
      if (!stillRelayed(c) || std::chrono::steady_clock::now() >= until) co_return false;
      if (watch.startOver) co_return true;
      if (auto own = serverAddressesChanged_.load(); own != watch.ownAddresses) {
        watch.ownAddresses = own;
        co_return true;
      }
      if (relayStalled(*c, watch)) {
        log(LogLevel::info, "connection with " + addr.nodeId.shortString() +
                                ": the relayed path went quiet; looking for a direct one now");
        co_return true;
      }
      auto now = directCandidates(*c, addr);
      if (std::any_of(now.begin(), now.end(), [&](const udp::endpoint& ep) {
            return std::find(seen.begin(), seen.end(), ep) == seen.end();
          }))
        co_return true;
    }
    // The relayed path is looked at now and then meanwhile: its counters
    // only, nothing sent.
    auto waiting = bookSignal_.wait(
        std::min(until, std::chrono::steady_clock::now() + punchSchedule_.stallCheck));
    co_await std::move(waiting);
  }
}

asio::awaitable<void> EndpointCore::searchDirect(std::weak_ptr<QuicConnection> weak,
                                                 NodeAddr addr) {
  std::size_t tries = 0, laterRounds = 0;
  bool first = true;  // the first, quick tries; then slow rounds
  SteadyRounds steady(punchSchedule_);
  PathWatch watch;
  watch.ownAddresses = serverAddressesChanged_.load();
  std::vector<udp::endpoint> tried;   // the last round's, so new candidates go first
  std::vector<udp::endpoint> inTurn;  // the later rounds' since each was last tried
  auto firstEnded = [&](bool moved) {
    first = false;
    if (hooks_.directSearchEnded) hooks_.directSearchEnded(moved, tries);
  };
  // `ep` is null where a try the search had moved on from got its answer.
  auto moved = [&](const udp::endpoint* ep) {
    log(LogLevel::info, "connection with " + addr.nodeId.shortString() +
                            " moved from the relay to " +
                            (ep ? "the direct path " + addressText(*ep) : "a direct path") +
                            " after " + std::to_string(tries) + " tries");
    if (first)
      firstEnded(true);
    else if (hooks_.movedInLaterRound)
      hooks_.movedInLaterRound(laterRounds);
  };
  for (std::size_t round = 0;; ++round) {
    if (first && tries >= punchSchedule_.attempts) {
      if (auto c = weak.lock(); stillRelayed(c))
        log(LogLevel::info, "connection with " + addr.nodeId.shortString() +
                                " stays on the relay for now: no direct path after " +
                                std::to_string(tries) + " tries");
      firstEnded(false);
    }
    // While the relayed path stays quiet the connection may not last: no
    // growing gaps then.
    if (watch.stallTold) steady.pathMayHaveChanged();
    auto gap = first ? punchSchedule_.gapBefore(round) : steady.nextGap();
    // The peer's addresses, or ours, may have changed since the last
    // round: its record again, whose news cut the wait short, and ours
    // from the servers (published when it changed).
    if (round > 0) {
      lookUpPeerAgain(addr.nodeId, !first);
      checkReflexive();
    }
    std::vector<udp::endpoint> known;
    if (auto c = weak.lock(); stillRelayed(c)) known = directCandidates(*c, addr);
    known.insert(known.end(), tried.begin(), tried.end());
    auto waiting =
        waitForCandidates(weak, addr, std::chrono::steady_clock::now() + gap, known, watch);
    if (co_await std::move(waiting)) steady.pathMayHaveChanged();
    std::vector<udp::endpoint> candidates;
    {
      auto c = weak.lock();
      if (!stillRelayed(c)) {
        if (c && !closed_ && !c->relay() && !c->closeInfoNow())
          moved(nullptr);
        else if (first)
          firstEnded(false);
        co_return;
      }
      candidates = directCandidates(*c, addr);
    }
    // Untried first: a round woken by a new address starts with it.
    if (first)
      std::stable_partition(candidates.begin(), candidates.end(), [&](const udp::endpoint& ep) {
        return std::find(tried.begin(), tried.end(), ep) == tried.end();
      });
    else if (!candidates.empty()) {
      // One a round, each in turn, the best first (a new one among them);
      // only the public ones where there are some: a relayed peer is
      // rarely on our own network.
      auto end = std::find_if(candidates.begin(), candidates.end(),
                              [](const udp::endpoint& ep) { return isLocalAddress(ep.address()); });
      if (end == candidates.begin()) end = candidates.end();
      auto untried = [&](const udp::endpoint& ep) {
        return std::find(inTurn.begin(), inTurn.end(), ep) == inTurn.end();
      };
      auto next = std::find_if(candidates.begin(), end, untried);
      if (next == end) {
        inTurn.clear();
        next = candidates.begin();
      }
      inTurn.push_back(*next);
      candidates = {*next};
      ++laterRounds;
    }
    tried.clear();
    for (auto& ep : candidates) {
      if (first && tries == punchSchedule_.attempts) break;
      auto c = weak.lock();
      if (!stillRelayed(c)) break;
      ++tries;
      tried.push_back(ep);
      auto result = std::make_shared<std::optional<PathResult>>();
      auto answered = std::make_shared<Signal>(strand_);
      c->tryPath(nullptr, ep, [result, answered](PathResult r) {
        *result = std::move(r);
        answered->notify();
      });
      c.reset();  // a connection that closes meanwhile goes
      // The next candidate after the try's window: a try still running
      // then ends as the next begins (or, the last, by itself).
      auto windowEnds = std::chrono::steady_clock::now() + punchSchedule_.tryWindow;
      while (!*result && !closed_ && std::chrono::steady_clock::now() < windowEnds) {
        // Checked now and then: a closing connection may drop the try.
        auto waitAnswer = answered->wait(
            std::min(windowEnds, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
        co_await std::move(waitAnswer);
        auto again = weak.lock();
        if (!again || again->closeInfoNow()) break;
      }
      if (*result && (*result)->moved) {
        moved(&ep);
        co_return;
      }
      if (*result && !(*result)->tried) {
        // Nothing went out (no connection id to spare, say): neither a try
        // nor worth the next candidate now.
        --tries;
        tried.pop_back();
        if (logs())
          log(LogLevel::debug, "direct path to " + addr.nodeId.shortString() + " at " +
                                   addressText(ep) + " not tried now: " + (*result)->reason);
        break;
      }
      if (logs())
        log(LogLevel::debug, "direct path to " + addr.nodeId.shortString() + " at " +
                                 addressText(ep) + " not open (try " + std::to_string(tries) +
                                 "): " + (*result ? (*result)->reason : "no answer yet"));
    }
  }
}

asio::awaitable<void> EndpointCore::punchRounds(std::weak_ptr<QuicConnection> weak) {
  // However the rounds end, the connection may have new ones later.
  struct Forget {
    EndpointCore& core;
    std::weak_ptr<QuicConnection> weak;
    ~Forget() { core.punching_.erase(weak); }
  } forget{*this, weak};
  auto entry = punching_.find(weak);
  if (entry == punching_.end()) co_return;
  auto& watch = entry->second;  // a map's entries stay put
  const auto punch = punchDatagram();
  std::optional<NodeAddr> peer;
  {
    auto c = weak.lock();
    if (!stillRelayed(c)) co_return;
    peer = NodeAddr{*c->remoteNodeId(), std::nullopt, {}};
  }
  std::vector<udp::endpoint> sentTo;
  SteadyRounds steady(punchSchedule_);
  for (std::size_t round = 0;; ++round) {
    // The dialer's published addresses, which the relay did not show us;
    // again each round, as they may have changed (a lookup under way goes
    // on), and ours from the servers.
    bool quick = round < punchSchedule_.punchRounds;
    lookUpPeerAgain(peer->nodeId, !quick);
    if (round > 0) checkReflexive();
    if (round > 0) {
      // A new address of the dialer's is punched toward at once.
      if (watch.stallTold) steady.pathMayHaveChanged();  // as the dialer's
      auto gap = quick ? punchSchedule_.gapBefore(round - 1) : steady.nextGap();
      auto waiting =
          waitForCandidates(weak, *peer, std::chrono::steady_clock::now() + gap, sentTo, watch);
      if (co_await std::move(waiting)) steady.pathMayHaveChanged();
      if (std::exchange(watch.startOver, false)) {
        round = 0;
        lookUpPeerAgain(peer->nodeId, false);
      }
    }
    auto c = weak.lock();
    if (!stillRelayed(c) || closedSocket_) co_return;
    sentTo = directCandidates(*c, *peer);
    std::size_t sent = 0;
    for (auto& ep : sentTo) {
      if (!punchLimit_.allow()) break;
      // From the socket, never the relay: the point is our NAT's mapping.
      sendPackets(forSocket(ep, local_.address().is_v6()), punch.data(), punch.size(), punch.size(),
                  nullptr);
      ++sent;
    }
    if (hooks_.punched) hooks_.punched(sent);
  }
}

}  // namespace peernet::detail
