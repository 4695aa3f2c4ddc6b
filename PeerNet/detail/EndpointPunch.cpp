// A relayed connection moves to a direct path once one opens. The dialer
// (ngtcp2 lets only the client migrate) tries the peer's direct addresses
// one by one with path validation; the accepting side, which may be behind
// a NAT that drops what it has not sent toward, sends small datagrams from
// its own socket to the dialer's addresses so that the dialer's challenges
// get in. Neither side's attempts are unbounded: a symmetric NAT never lets
// a punch through, and the connection stays on the relay, working.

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

bool EndpointCore::stillRelayed(const std::shared_ptr<QuicConnection>& c) const {
  return c && !closed_ && c->relay() && c->state() == QuicConnection::State::established &&
         !c->closeInfoNow();
}

std::vector<udp::endpoint> EndpointCore::directCandidates(const QuicConnection& c,
                                                          const NodeAddr& addr) {
  std::vector<udp::endpoint> out;
  auto relayed = normalize(c.remote());
  bool v6 = local_.address().is_v6();
  for (auto& ep : candidatesFor(addr)) {
    if (out.size() == punchSchedule_.candidates) break;
    // The peer's address on the relay is no direct path; nor is an address
    // our socket cannot send to.
    if (ep == relayed || ep.port() == 0 || ep.address().is_unspecified()) continue;
    if (ep.address().is_v6() && !v6) continue;
    out.push_back(ep);
  }
  return out;
}

asio::awaitable<void> EndpointCore::searchDirect(std::weak_ptr<QuicConnection> weak,
                                                 NodeAddr addr) {
  std::size_t tries = 0;
  bool moved = false;
  std::vector<udp::endpoint> tried;  // this round's, so new candidates go first
  auto ended = [&] {
    if (hooks_.directSearchEnded) hooks_.directSearchEnded(moved, tries);
  };
  for (std::size_t round = 0; tries < punchSchedule_.attempts; ++round) {
    auto deadline = std::chrono::steady_clock::now() + punchSchedule_.gapBefore(round);
    std::vector<udp::endpoint> known;
    if (auto c = weak.lock()) known = directCandidates(*c, addr);
    // Waits out the gap, unless the peer gets an address meanwhile.
    for (;;) {
      {
        auto c = weak.lock();
        if (!stillRelayed(c)) {
          moved = c && !closed_ && !c->relay() && !c->closeInfoNow();
          ended();
          co_return;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto fresh = directCandidates(*c, addr);
        if (std::any_of(fresh.begin(), fresh.end(), [&](const udp::endpoint& ep) {
              return std::find(known.begin(), known.end(), ep) == known.end() &&
                     std::find(tried.begin(), tried.end(), ep) == tried.end();
            }))
          break;
      }
      co_await bookSignal_.wait(deadline);
    }
    std::vector<udp::endpoint> candidates;
    {
      auto c = weak.lock();
      if (!stillRelayed(c)) continue;  // the check above ends it
      candidates = directCandidates(*c, addr);
    }
    // Untried first: a round woken by a new address starts with it.
    std::stable_partition(candidates.begin(), candidates.end(), [&](const udp::endpoint& ep) {
      return std::find(tried.begin(), tried.end(), ep) == tried.end();
    });
    tried.clear();
    for (auto& ep : candidates) {
      if (tries == punchSchedule_.attempts) break;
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
      auto peer = c->remoteNodeId()->shortString();
      c.reset();  // a connection that closes meanwhile goes
      while (!*result && !closed_) {
        // Checked now and then: a closing connection may drop the try.
        auto waitAnswer =
            answered->wait(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        co_await std::move(waitAnswer);
        auto again = weak.lock();
        if (!again || again->closeInfoNow()) break;
      }
      if (!*result) break;
      if ((*result)->moved) {
        log(LogLevel::info, "connection with " + peer +
                                " moved from the relay to the direct path " + addressText(ep) +
                                " after " + std::to_string(tries) + " tries");
        moved = true;
        ended();
        co_return;
      }
      if (logs())
        log(LogLevel::debug, "direct path to " + peer + " at " + addressText(ep) +
                                 " not open (try " + std::to_string(tries) +
                                 "): " + (*result)->reason);
    }
  }
  if (auto c = weak.lock(); stillRelayed(c))
    log(LogLevel::info, "connection with " + c->remoteNodeId()->shortString() +
                            " stays on the relay: no direct path after " + std::to_string(tries) +
                            " tries");
  ended();
}

asio::awaitable<void> EndpointCore::punchRounds(std::weak_ptr<QuicConnection> weak) {
  const auto punch = punchDatagram();
  std::optional<NodeAddr> peer;
  {
    auto c = weak.lock();
    if (!stillRelayed(c)) co_return;
    peer = NodeAddr{*c->remoteNodeId(), std::nullopt, {}};
  }
  // The dialer's published addresses, which the relay did not show us.
  if (global_) global_->lookUp(peer->nodeId);
  std::vector<udp::endpoint> sentTo;
  for (std::size_t round = 0; round < punchSchedule_.punchRounds; ++round) {
    if (round > 0) {
      auto gap = std::chrono::steady_clock::now() + punchSchedule_.gapBefore(round - 1);
      // A new address of the dialer's is punched toward at once.
      for (;;) {
        auto c = weak.lock();
        if (!stillRelayed(c)) co_return;
        if (std::chrono::steady_clock::now() >= gap) break;
        auto now = directCandidates(*c, *peer);
        if (std::any_of(now.begin(), now.end(), [&](const udp::endpoint& ep) {
              return std::find(sentTo.begin(), sentTo.end(), ep) == sentTo.end();
            }))
          break;
        c.reset();
        co_await bookSignal_.wait(gap);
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
