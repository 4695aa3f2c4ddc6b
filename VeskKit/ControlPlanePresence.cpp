#include <VeskKit/ControlPlane.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <algorithm>
#include <chrono>

// Liveness and presence: the bookkeeping of every presence event, pings and
// pong timeouts, and reconnectNow().

namespace vesk {

std::uint32_t ControlPlane::nextPingSeq() {
  // Unsigned arithmetic wraps from 4294967295 to 0.
  return ++pingSeq_;
}

asio::awaitable<void> ControlPlane::presenceChanged(NodeEvent::Presence presence) {
  const auto& peer = presence.nodeId;
  // The first ping of a new connection goes out one interval after it came up.
  if (presence.online) {
    lastPing_[peer] = clock_->now();
  } else {
    lastPing_.erase(peer);
  }
  awaitingPong_.erase(peer);
  if (presence.online) {
    co_await presence_->markOnline(peer, presence.path);
  } else {
    // The next connection is greeted again.
    helloSent_.erase(peer);
    co_await presence_->markOffline(peer);
  }
  if (co_await contacts_->isPaired(peer)) {
    try {
      co_await contacts_->setOnline(presence.online, peer);
    } catch (const std::exception&) {
    }
    if (presence.online) transfers_->peerCameOnline(peer);
  }
  publish(NodeEvent(std::move(presence)));
}

asio::awaitable<void> ControlPlane::livenessTick() {
  const auto now = clock_->now();

  // Pong timeouts. Every overdue entry goes in this tick; the node's offline
  // event for a closed channel then comes through presenceChanged().
  const auto outstanding = awaitingPong_;
  for (const auto& [peer, ping] : outstanding) {
    if (!(now - ping.sentAt > ping.timeout)) continue;
    // Unless a newer ping replaced it while this tick waited.
    if (auto it = awaitingPong_.find(peer); it != awaitingPong_.end() && it->second.seq == ping.seq)
      awaitingPong_.erase(it);
    if (auto channel = co_await node_->channelId(peer)) {
      co_await node_->closeControl(peer, *channel);
    }
  }

  // Pings, to peers quiet for a whole interval and not already awaited.
  const auto peers = co_await node_->connectedPeers();
  for (const auto& peer : peers) {
    if (awaitingPong_.contains(peer)) continue;
    auto last = lastPing_.find(peer);
    if (last == lastPing_.end()) {
      lastPing_[peer] = now;
      continue;
    }
    if (now - last->second < liveness_.pingInterval) continue;
    const auto seq = nextPingSeq();
    last->second = now;
    awaitingPong_[peer] = AwaitingPong{seq, now, liveness_.pongTimeout};
    co_await sendIgnoringFailure(ControlMessage::ping(seq), peer);
  }
}

asio::awaitable<void> ControlPlane::handlePong(std::uint32_t seq, std::string from) {
  // A stale number leaves the outstanding ping to time out.
  if (auto it = awaitingPong_.find(from); it != awaitingPong_.end() && it->second.seq == seq) {
    awaitingPong_.erase(it);
  }
  if (co_await presence_->isOnline(from)) {
    auto path = co_await node_->pathKind(from);
    co_await presence_->markOnline(from, path);
  }
}

asio::awaitable<void> ControlPlane::reconnectNow() {
  return serialized([self = shared_from_this()]() -> asio::awaitable<void> {
    co_await self->presence_->resetAllBackoff();
    self->nextDial_.clear();
    const auto now = self->clock_->now();
    const Duration timeout =
        std::min<Duration>(self->liveness_.pongTimeout, std::chrono::seconds(5));
    const auto peers = co_await self->node_->connectedPeers();
    for (const auto& peer : peers) {
      const auto seq = self->nextPingSeq();
      self->lastPing_[peer] = now;
      self->awaitingPong_[peer] = AwaitingPong{seq, now, timeout};
      co_await self->sendIgnoringFailure(ControlMessage::ping(seq), peer);
    }
  });
}

}  // namespace vesk
