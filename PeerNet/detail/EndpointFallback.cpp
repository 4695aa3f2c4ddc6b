// The relay as the fallback of every dial and of every direct path. A dial
// does not wait for its direct attempts to time out before it tries the
// relay: they get a head start, then both are in flight and the first
// handshake done wins. A connection that came through the relay and went
// direct goes back to it when the direct path stops answering, streams
// intact, rather than dying at its idle timeout.

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/EndpointCore.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace peernet::detail {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> EndpointCore::dialThroughRelay(std::shared_ptr<RelayedStage> stage,
                                                     NodeAddr addr) {
  // However it ends, the dial stops counting on it.
  struct Finish {
    RelayedStage& stage;
    ~Finish() {
      stage.running = false;
      if (!stage.over) stage.group->notify();
    }
  } finish{*stage};
  auto headStart = Clock::now() + dialSchedule_.relayAfter;
  while (!stage->startNow && !stage->over && !closed_ && Clock::now() < headStart) {
    auto waiting = stage->start.wait(headStart);
    co_await std::move(waiting);
  }
  auto relay = relay_;
  if (stage->over || closed_ || !relay || relay->state() != TurnClient::State::allocated) co_return;
  log(LogLevel::info, "dial to " + addr.nodeId.shortString() + ": through " + relay->describe() +
                          (stage->startNow ? ", direct failed" : " beside the direct attempts"));
  auto take = [stage](const DialPath& path) {
    if (stage->over) return;
    stage->paths.push_back(path);
    stage->group->notify();
  };
  std::vector<udp::endpoint> prepared;
  auto lookupEnds = Clock::now() + (global_ ? global_->lookupWait() : std::chrono::milliseconds(0));
  auto looking = [&] { return global_ && global_->lookingUp(addr.nodeId); };
  for (;;) {
    bool lookupRunning = looking();
    auto preparing = relayedPaths(addr, take, &prepared);
    co_await std::move(preparing);
    if (!lookupRunning || stage->over || closed_) co_return;
    // The book may hold the peer's addresses from before it restarted: what
    // the lookup finds (its new allocation) is tried once it is in.
    while (!stage->over && !closed_ && looking() && Clock::now() < lookupEnds) {
      auto waiting = bookSignal_.wait(lookupEnds);
      co_await std::move(waiting);
      if (!stage->over) stage->group->notify();  // new direct addresses, for the dial
    }
    if (stage->over || closed_) co_return;
  }
}

asio::awaitable<void> EndpointCore::keepRelayToFallBackOn(std::weak_ptr<QuicConnection> weak,
                                                          NodeAddr addr) {
  std::shared_ptr<Relay> relay;  // the connection's last relayed path
  udp::endpoint remote;
  std::uint64_t heard = 0;
  auto heardAt = Clock::now();
  asio::steady_timer timer(strand_);
  for (;;) {
    std::shared_ptr<QuicConnection> c = weak.lock();
    if (!c || closed_ || c->closeInfoNow() || c->state() != QuicConnection::State::established)
      co_return;
    auto now = Clock::now();
    if (auto got = c->packetsReceived(); got != heard || c->relay()) {
      heard = got;
      heardAt = now;
    }
    if (c->relay()) {
      relay = c->relay();
      remote = c->remote();
    } else if (relay && c->probeTimeouts() >= dialSchedule_.deadAfterProbes &&
               now - heardAt >= dialSchedule_.deadAfter) {
      auto peer = c->remoteNodeId()->shortString();
      auto direct = addressText(c->remote());
      auto* turn = dynamic_cast<TurnRelay*>(relay.get());
      if (turn && turn->state() != TurnClient::State::allocated) {
        log(LogLevel::info, "connection with " + peer + ": the direct path " + direct +
                                " stopped answering, and the relay it came through is gone");
        co_return;
      }
      log(LogLevel::info, "connection with " + peer + ": the direct path " + direct +
                              " stopped answering; back to " + relay->describe());
      if (turn) turn->prepare(remote);
      auto result = std::make_shared<std::optional<PathResult>>();
      auto answered = std::make_shared<Signal>(strand_);
      c->tryPath(relay, remote, [result, answered](PathResult r) {
        *result = std::move(r);
        answered->notify();
      });
      c.reset();  // a connection that closes meanwhile goes
      while (!*result && !closed_) {
        // Checked now and then: a closing connection may drop the try.
        auto waitAnswer = answered->wait(Clock::now() + std::chrono::seconds(1));
        co_await std::move(waitAnswer);
        auto again = weak.lock();
        if (!again || again->closeInfoNow()) co_return;
      }
      if (!*result) co_return;
      if (hooks_.fellBack) hooks_.fellBack((*result)->moved);
      if ((*result)->moved) {
        log(LogLevel::info, "connection with " + peer + " moved back to the relay");
        // A direct path may open again later.
        if (auto again = weak.lock()) seekDirectPath(again, addr);
      } else {
        log(LogLevel::info,
            "connection with " + peer + " could not move back to the relay: " + (*result)->reason);
      }
      heardAt = Clock::now();  // the next try only after as long again
    }
    c.reset();
    timer.expires_after(dialSchedule_.watchEvery);
    auto ticking = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(ticking);
  }
}

}  // namespace peernet::detail
