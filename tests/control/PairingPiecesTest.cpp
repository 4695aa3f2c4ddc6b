/*
 * Tests the presence monitor, the pairing session and the pairing rate limiter one at a time, with
 * no node or network. Sessions and limiters are handed the time as an argument, and most backoff
 * tests script the jitter, so results can be checked exactly at their limits. The fixture runs
 * each coroutine to its end before the next begins, so every check sees the state left by the
 * calls above it.
 */
#include <gtest/gtest.h>

#include <VeskKit/PairingRateLimiter.hpp>
#include <VeskKit/PairingSession.hpp>
#include <VeskKit/PresenceMonitor.hpp>
#include <VeskKit/Runtime.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// An arbitrary fixed start: the tests depend only on offsets from it.
const WallTime t0 = WallTime(std::chrono::seconds(1'700'000'000));
const Bytes secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

class PiecesTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_.blockOn(std::move(work));
  }
  // The refusal that redeeming raises, or nullopt when it succeeds.
  std::optional<PairingRefusal::Kind> redeem(PairingSession& session, Bytes candidate,
                                             WallTime now) {
    try {
      // Only a PairingRefusal is turned into a value. Any other exception passes through and fails
      // the test.
      run(session.redeem(std::move(candidate), now));
      return std::nullopt;
    } catch (const PairingRefusal& refusal) {
      return refusal.kind();
    }
  }

  // The components under test are locals of the test bodies, so they are destroyed before the
  // runtime whose executor they were given.
  Runtime runtime_{2};
};

// ---- PresenceMonitor

// Hands out fixed draws in order, then 0.
PresenceMonitor::Randomness draws(std::deque<double> values) {
  // The lambda owns a copy of the list and must be mutable to shorten it, so each call uses up one
  // draw.
  return [values]() mutable {
    if (values.empty()) return 0.0;
    double v = values.front();
    values.pop_front();
    return v;
  };
}

TEST_F(PiecesTest, MonitorTracksOnlinePeersAndTheirPaths) {
  PresenceMonitor monitor(runtime_.executor());
  EXPECT_FALSE(run(monitor.isOnline("p")));
  EXPECT_EQ(run(monitor.path("p")), PathKind::unknown);
  run(monitor.markOnline("p", PathKind::relay));
  EXPECT_TRUE(run(monitor.isOnline("p")));
  EXPECT_EQ(run(monitor.path("p")), PathKind::relay);
  // Marking an online peer again replaces its path, with no markOffline in between.
  run(monitor.markOnline("p", PathKind::direct));
  EXPECT_EQ(run(monitor.path("p")), PathKind::direct);
  run(monitor.markOffline("p"));
  EXPECT_FALSE(run(monitor.isOnline("p")));
  EXPECT_EQ(run(monitor.path("p")), PathKind::unknown);
}

TEST_F(PiecesTest, MonitorBacksOffPerPeerWithTheDrawnJitter) {
  // A draw shifts the delay by up to a fifth: 1 s with draw 1 gives 1.2, and 2 s with draw -1
  // gives 1.6. Draws are used up in call order across peers, while the doubling is per peer: "q"
  // takes the third draw, 0.5, on its own first delay of 1 s and gets 1.1, and "p" goes on to 4.
  PresenceMonitor monitor(runtime_.executor(), draws({1, -1, 0.5, 0}));
  EXPECT_DOUBLE_EQ(run(monitor.nextDelay("p")), 1.2);
  EXPECT_DOUBLE_EQ(run(monitor.nextDelay("p")), 1.6);
  // Another peer has a backoff of its own.
  EXPECT_DOUBLE_EQ(run(monitor.nextDelay("q")), 1.1);
  EXPECT_DOUBLE_EQ(run(monitor.nextDelay("p")), 4);
}

TEST_F(PiecesTest, OnlineResetsThatPeersBackoffAndOfflineKeepsIt) {
  PresenceMonitor monitor(runtime_.executor(), draws({}));
  for (double expected : {1, 2, 4}) EXPECT_EQ(run(monitor.nextDelay("p")), expected);
  run(monitor.markOffline("p"));
  EXPECT_EQ(run(monitor.nextDelay("p")), 8);
  // Moves "q" one step on, so that the 2 expected below shows that marking "p" online left the
  // backoff of "q" alone.
  run(monitor.nextDelay("q"));
  run(monitor.markOnline("p", PathKind::direct));
  EXPECT_EQ(run(monitor.nextDelay("p")), 1);
  EXPECT_EQ(run(monitor.nextDelay("q")), 2);
  run(monitor.resetAllBackoff());
  EXPECT_EQ(run(monitor.nextDelay("p")), 1);
  EXPECT_EQ(run(monitor.nextDelay("q")), 1);
}

TEST_F(PiecesTest, SystemRandomnessStaysInBandAndSpreads) {
  for (int i = 0; i < 50; ++i) {
    // A new monitor each time, so that the two delays are always the first and second steps: 1 s
    // and 2 s, each give or take 20 percent.
    PresenceMonitor fresh(runtime_.executor());
    double first = run(fresh.nextDelay("p"));
    EXPECT_GE(first, 0.8);
    EXPECT_LE(first, 1.2);
    double second = run(fresh.nextDelay("p"));
    EXPECT_GE(second, 1.6);
    EXPECT_LE(second, 2.4);
  }
  // Each starts at the opposite end of the range, so the first draw replaces them. If the draws
  // are uniform, 2000 of them all miss the top twentieth of the range with a chance below one in
  // 10^44.
  double low = 1, high = -1;
  for (int i = 0; i < 2000; ++i) {
    double r = PresenceMonitor::systemRandomness();
    ASSERT_GE(r, -1.0);
    ASSERT_LE(r, 1.0);
    low = std::min(low, r);
    high = std::max(high, r);
  }
  // Not stuck on one value or one half.
  EXPECT_LT(low, -0.9);
  EXPECT_GT(high, 0.9);
}

// ---- PairingSession

TEST_F(PiecesTest, SessionCodeCarriesSecretLabelAndVersionOne) {
  PairingSession session(runtime_.executor(), secret, "Anna", t0, 900);
  // The lifetime is in seconds and its end is exclusive: usable at 899 s, no longer at 900 s.
  EXPECT_EQ(session.expiry(), t0 + 900s);
  auto code = run(session.code("node"));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, PairingCode(1, "node", secret, "Anna"));
  EXPECT_TRUE(run(session.isUsable(t0 + 899s)));
  EXPECT_FALSE(run(session.isUsable(t0 + 900s)));
}

TEST_F(PiecesTest, WrongSecretKeepsTheOfferAndTheRightOneUsesItUp) {
  PairingSession session(runtime_.executor(), secret, "Anna", t0, 900);
  auto wrong = secret;
  // Flips the lowest bit of the last byte, 10 to 11, so the candidate differs only at its very
  // end. The next candidate is a correct but shorter prefix, which must be refused as well.
  wrong[9] ^= 1;
  EXPECT_EQ(redeem(session, wrong, t0 + 1s), PairingRefusal::Kind::wrongSecret);
  EXPECT_EQ(redeem(session, Bytes(secret.begin(), secret.end() - 1), t0 + 1s),
            PairingRefusal::Kind::wrongSecret);
  EXPECT_TRUE(run(session.isUsable(t0 + 2s)));
  EXPECT_EQ(redeem(session, secret, t0 + 2s), std::nullopt);
  EXPECT_FALSE(run(session.isUsable(t0 + 3s)));
  EXPECT_EQ(run(session.code("node")), std::nullopt);
  EXPECT_EQ(redeem(session, secret, t0 + 3s), PairingRefusal::Kind::noOffer);
}

TEST_F(PiecesTest, ExactlyAtExpiryIsExpiredThenNoOffer) {
  PairingSession session(runtime_.executor(), secret, "Anna", t0, 900);
  // The attempt that finds the offer expired also removes it, which is why the same secret gets a
  // different refusal a second later.
  EXPECT_EQ(redeem(session, secret, t0 + 900s), PairingRefusal::Kind::expired);
  EXPECT_EQ(redeem(session, secret, t0 + 901s), PairingRefusal::Kind::noOffer);
  // Needs a session of its own, as the offer of the first one is gone.
  PairingSession justInTime(runtime_.executor(), secret, "Anna", t0, 900);
  EXPECT_EQ(redeem(justInTime, secret, t0 + 900s - 1ms), std::nullopt);
}

// ---- PairingRateLimiter

TEST_F(PiecesTest, LimiterAllowsFiveRequestsInAMinuteCountingRefusedOnes) {
  // Since refused requests count, a peer that keeps trying keeps itself out. At 60 s the window
  // holds the requests at 1, 2, 3, 4 and 10 s. That refused request counts too, so the last check
  // comes 61 s after it.
  PairingRateLimiter limiter(runtime_.executor());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run(limiter.allow("p", t0 + std::chrono::seconds(i))));
  EXPECT_FALSE(run(limiter.allow("p", t0 + 10s)));
  // Another peer is counted apart.
  EXPECT_TRUE(run(limiter.allow("q", t0 + 10s)));
  // At 60 s the first request has left the window, but the refused one at
  // 10 s still counts: five within it.
  EXPECT_FALSE(run(limiter.allow("p", t0 + 60s)));
  // After a quiet minute the peer is allowed again.
  EXPECT_TRUE(run(limiter.allow("p", t0 + 121s)));
}

TEST_F(PiecesTest, LimiterWindowIsStrictAtItsEdge) {
  PairingRateLimiter limiter(runtime_.executor());
  for (int i = 0; i < 5; ++i) run(limiter.allow("p", t0));
  // A request exactly 60 s later: the five at t0 are not strictly after the
  // cutoff, so they no longer count.
  EXPECT_TRUE(run(limiter.allow("p", t0 + 60s)));
}

TEST_F(PiecesTest, AFloodKeepsTheSameDecisions) {
  PairingRateLimiter limiter(runtime_.executor());
  // All 1000 requests fall within 10 s, so none leaves the window and only the first five pass.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(run(limiter.allow("p", t0 + i * 10ms)), i < 5);
  // The last five of the flood (9.95 s to 9.99 s) are still within the
  // window 69.949 s in.
  EXPECT_FALSE(run(limiter.allow("p", t0 + 69949ms)));
  // The refused request at 69.949 s counts as well; at 130 s the cutoff is 70 s, just past it.
  EXPECT_TRUE(run(limiter.allow("p", t0 + 130s)));
}

TEST_F(PiecesTest, PruneForgetsPeersWithoutRecentRequests) {
  PairingRateLimiter limiter(runtime_.executor());
  run(limiter.allow("old", t0));
  run(limiter.allow("new", t0 + 30s));
  // Pruning uses the same strict edge as allow(): at 59 s the request at t0 is still inside the
  // window, at 60 s it is not. "new" follows at 90 s, one minute after its only request.
  run(limiter.prune(t0 + 59s));
  EXPECT_EQ(run(limiter.trackedPeers()), 2u);
  run(limiter.prune(t0 + 60s));
  EXPECT_EQ(run(limiter.trackedPeers()), 1u);
  run(limiter.prune(t0 + 90s));
  EXPECT_EQ(run(limiter.trackedPeers()), 0u);
}

}  // namespace
}  // namespace vesk
