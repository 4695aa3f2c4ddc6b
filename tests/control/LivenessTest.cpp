// Liveness, presence and redialling on the manual clock, over the in-memory
// network: every deadline is checked on the tick before it (nothing yet) and
// on the tick it falls on.

#include <limits>

#include "control/ControlHarness.hpp"

namespace vesk::test {
namespace {

using M = ControlMessage;

class LivenessTest : public ::testing::Test {
 protected:
  ControlHarness h{"memory"};

  // Answers `seq` and makes sure the device has handled the answer: it
  // handles messages in order, so its pong to a later ping comes after.
  void answerPong(IrohNode& bare, Device& device, std::uint32_t seq) {
    h.run(bare.send(M::pong(seq), device.id));
    sync(bare, device);
  }
  void sync(IrohNode& bare, Device& device) {
    h.run(bare.send(M::ping(4242), device.id));
    EXPECT_EQ(h.nextMessage(bare, device.id), M::pong(4242));
  }
  bool awaiting(Device& device, const std::string& peer) {
    return h.state(device).awaitingPong.contains(peer);
  }
  bool connected(Device& device, const std::string& peer) {
    return h.run(device.node->isConnected(peer));
  }
};

TEST_F(LivenessTest, FirstPingOneIntervalAfterConnectTeardownOnFirstTickPastTheTimeout) {
  auto& a = h.device();
  auto bare = h.bareNode();
  h.connectBare(*bare, a);

  for (int second = 1; second < 20; ++second) {
    h.tick(1);
    ASSERT_FALSE(awaiting(a, bare->nodeId())) << "pinged after " << second << " s";
  }
  h.tick(1);
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(1));
  EXPECT_TRUE(awaiting(a, bare->nodeId()));

  // Exactly 10 s after the ping is not past the timeout.
  for (int second = 1; second <= 10; ++second) {
    h.tick(1);
    ASSERT_TRUE(connected(a, bare->nodeId())) << "torn down " << second << " s after the ping";
  }
  h.tick(1);
  EXPECT_EQ(h.nextEvent(*a.control), NodeEvent::presence(bare->nodeId(), false, PathKind::unknown));
  EXPECT_EQ(h.nextEvent(*bare), NodeEvent::presence(a.id, false, PathKind::unknown));
  EXPECT_FALSE(awaiting(a, bare->nodeId()));
  EXPECT_FALSE(h.run(a.presence->isOnline(bare->nodeId())));
}

TEST_F(LivenessTest, AnsweredPingIsClearedAndTheNextComesAWholeIntervalLater) {
  auto& a = h.device();
  auto bare = h.bareNode();
  h.connectBare(*bare, a);
  h.tick(1, 20);
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(1));
  answerPong(*bare, a, 1);
  EXPECT_FALSE(awaiting(a, bare->nodeId()));

  for (int second = 1; second < 20; ++second) {
    h.tick(1);
    ASSERT_FALSE(awaiting(a, bare->nodeId())) << second;
  }
  h.tick(1);
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(2));
  // Well past the first ping's timeout: the channel stands.
  EXPECT_TRUE(connected(a, bare->nodeId()));
}

TEST_F(LivenessTest, StalePongLeavesThePingOutstandingButRefreshesThePeer) {
  auto& a = h.device();
  auto bare = h.bareNode();
  h.connectBare(*bare, a);
  h.tick(1, 20);
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(1));

  // Backoff advanced three times: 1, 2, 4 s. A pong marks the peer online
  // afresh, which starts its backoff again.
  for (double delay : {1.0, 2.0, 4.0})
    EXPECT_EQ(h.run(a.presence->nextDelay(bare->nodeId())), delay);
  answerPong(*bare, a, 7);
  EXPECT_TRUE(awaiting(a, bare->nodeId()));
  EXPECT_EQ(h.run(a.presence->nextDelay(bare->nodeId())), 1.0);

  h.tick(1, 10);
  EXPECT_TRUE(connected(a, bare->nodeId()));
  h.tick(1);
  EXPECT_EQ(h.nextEvent(*a.control), NodeEvent::presence(bare->nodeId(), false, PathKind::unknown));
}

TEST_F(LivenessTest, PingSequenceWrapsToZero) {
  auto& a = h.device();
  auto bare = h.bareNode();
  h.connectBare(*bare, a);
  h.run(a.control->setPingSeq(std::numeric_limits<std::uint32_t>::max()));
  h.tick(1, 20);
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(0));
  answerPong(*bare, a, 0);
  EXPECT_FALSE(awaiting(a, bare->nodeId()));
  h.tick(1, 20);
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(1));
}

TEST_F(LivenessTest, FailedDialWaitsOutTheBackoffAndRedialsOnTheFirstTickAfter) {
  auto& a = h.device({.run = false});
  const auto peer = ControlHarness::unreachableId(Sorts::after, a.id);
  h.storeContact(a, peer);
  const auto start = h.clock().now();
  a.control->run();

  // Delays without jitter: 1, 2, 4, 8 s after each failed attempt, so the
  // attempts fall on 0, 1, 3, 7 and 15 s.
  ASSERT_TRUE(h.clock().waitForSleepers(1));
  auto expected = start + 1s;
  EXPECT_EQ(h.settledDials(a).nextDial.at(peer), expected);
  Duration delay = 1s;
  for (int second = 1; second <= 15; ++second) {
    h.tick(1);
    auto now = h.clock().now();
    auto state = h.settledDials(a);
    if (now == expected) {
      delay *= 2;
      expected = now + delay;
    }
    ASSERT_EQ(state.nextDial.at(peer), expected) << "at " << second << " s";
  }
  EXPECT_EQ(expected, start + 31s);
}

TEST_F(LivenessTest, TheSideThatSortsLastNeverDialsNorDoesANodeItself) {
  auto bare = h.bareNode();
  auto& b = h.device({.sorts = Sorts::after, .than = bare->nodeId(), .run = false});
  h.storeContact(b, bare->nodeId());
  h.storeContact(b, b.id, "Itself");
  b.control->run();
  for (int second = 0; second < 60; ++second) {
    auto state = h.state(b);
    ASSERT_TRUE(state.dialing.empty()) << second;
    ASSERT_TRUE(state.nextDial.empty()) << second;
    h.tick(1);
  }
  h.advance(1h, 1);
  EXPECT_TRUE(h.state(b).nextDial.empty());
  EXPECT_FALSE(connected(b, bare->nodeId()));
}

TEST_F(LivenessTest, TheSideThatSortsFirstRedialsOnceTheChannelEnds) {
  auto& a = h.device({.run = false});
  auto& b = h.device({.sorts = Sorts::after, .than = a.id, .run = false});
  h.storeAsContacts(a, b);
  a.control->run();
  b.control->run();
  EXPECT_EQ(h.nextEvent(*a.control), NodeEvent::presence(b.id, true, PathKind::direct));
  EXPECT_EQ(h.nextEvent(*b.control), NodeEvent::presence(a.id, true, PathKind::direct));

  // The acceptor drops the channel; only the dialler redials.
  b.node->disconnect(a.id);
  EXPECT_EQ(h.nextEvent(*b.control), NodeEvent::presence(a.id, false, PathKind::unknown));
  EXPECT_EQ(h.nextEvent(*a.control), NodeEvent::presence(b.id, false, PathKind::unknown));
  h.tick(2);
  EXPECT_EQ(h.nextEvent(*a.control), NodeEvent::presence(b.id, true, PathKind::direct));
  EXPECT_EQ(h.nextEvent(*b.control), NodeEvent::presence(a.id, true, PathKind::direct));
  EXPECT_TRUE(h.state(b).nextDial.empty());
}

TEST_F(LivenessTest, PresenceOfAContactReachesTheStoreAndOfAStrangerOnlyTheMonitor) {
  auto& a = h.device();
  // Sorting first, the contact is never dialled by the device.
  auto contact = h.bareNode(Sorts::before, a.id);
  auto stranger = h.bareNode();
  h.storeContact(a, contact->nodeId());
  h.connectBare(*contact, a);
  h.connectBare(*stranger, a);
  EXPECT_TRUE(h.run(a.contacts->isOnline(contact->nodeId())));
  EXPECT_FALSE(h.run(a.contacts->isOnline(stranger->nodeId())));
  EXPECT_TRUE(h.run(a.presence->isOnline(stranger->nodeId())));
  EXPECT_EQ(h.run(a.presence->path(stranger->nodeId())), PathKind::direct);

  contact->disconnect(a.id);
  EXPECT_EQ(h.nextEvent(*a.control),
            NodeEvent::presence(contact->nodeId(), false, PathKind::unknown));
  EXPECT_FALSE(h.run(a.contacts->isOnline(contact->nodeId())));
  EXPECT_FALSE(h.run(a.presence->isOnline(contact->nodeId())));
}

struct ReconnectCase {
  Duration pongTimeout;
  int answeredWithin;  // whole seconds the forced ping may stay unanswered
};

class ReconnectNowTest : public LivenessTest,
                         public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(ReconnectNowTest, PingsEveryPeerAtOnceAndRedialsWithoutBackoff) {
  auto liveness = ControlPlane::Liveness::standard;
  liveness.pongTimeout = GetParam().pongTimeout;
  auto& a = h.device({.liveness = liveness, .run = false});
  const auto unreachable = ControlHarness::unreachableId(Sorts::after, a.id);
  h.storeContact(a, unreachable);
  a.control->run();
  auto bare = h.bareNode();
  h.connectBare(*bare, a);
  // Failed dials at 0, 1 and 3 s: the next waits until 7 s.
  h.tick(1, 3);
  EXPECT_EQ(h.settledDials(a).nextDial.at(unreachable), h.clock().now() + 4s);

  h.run(a.control->reconnectNow());
  EXPECT_EQ(h.nextMessage(*bare, a.id), M::ping(1));
  EXPECT_TRUE(h.state(a).nextDial.empty());
  // The next pass dials again, and its failure backs off from 1 s.
  h.tick(1);
  EXPECT_EQ(h.settledDials(a).nextDial.at(unreachable), h.clock().now() + 1s);

  for (int second = 2; second <= GetParam().answeredWithin; ++second) {
    h.tick(1);
    ASSERT_TRUE(connected(a, bare->nodeId())) << second;
  }
  h.tick(1);
  EXPECT_EQ(h.nextEvent(*a.control), NodeEvent::presence(bare->nodeId(), false, PathKind::unknown));
}

INSTANTIATE_TEST_SUITE_P(PongTimeouts, ReconnectNowTest,
                         ::testing::Values(ReconnectCase{10s, 5}, ReconnectCase{3s, 3}));

TEST_F(LivenessTest, AClockJumpMakesEveryPingOverdueAtTheNextTick) {
  auto& a = h.device();
  auto first = h.bareNode();
  auto second = h.bareNode();
  h.connectBare(*first, a);
  h.connectBare(*second, a);
  h.tick(1, 20);
  EXPECT_TRUE(h.nextMessage(*first, a.id).is<M::Ping>());
  EXPECT_TRUE(h.nextMessage(*second, a.id).is<M::Ping>());
  auto quiet = h.bareNode();
  h.connectBare(*quiet, a);
  h.tick(1);

  // The machine sleeps for an hour: the monotonic clock counts it, and the
  // one pass after waking tears both silent channels down and pings the
  // quiet peer.
  h.advance(1h, 1);
  std::set<std::string> offline;
  for (int i = 0; i < 2; ++i) {
    auto event = h.nextEvent(*a.control);
    auto presence = event.as<NodeEvent::Presence>();
    ASSERT_TRUE(presence && !presence->online) << describe(event);
    offline.insert(presence->nodeId);
  }
  EXPECT_EQ(offline, (std::set<std::string>{first->nodeId(), second->nodeId()}));
  EXPECT_TRUE(h.nextMessage(*quiet, a.id).is<M::Ping>());
  EXPECT_TRUE(connected(a, quiet->nodeId()));
}

}  // namespace
}  // namespace vesk::test
