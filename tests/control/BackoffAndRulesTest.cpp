/*
 * Checks small rules of the control plane by value: reconnect delays, which of two nodes dials,
 * pairing refusals, secret comparison and the standard liveness times. The tests share no state,
 * and each builds the objects it needs. Randomness is passed in as an argument, so jittered delays
 * have exact expected values. A backoff object remembers how far it has advanced, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <VeskKit/ControlPlaneLiveness.hpp>
#include <VeskKit/DialRule.hpp>
#include <VeskKit/PairingRefusal.hpp>
#include <VeskKit/PairingSession.hpp>
#include <VeskKit/ReconnectBackoff.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Takes the backoff by reference, so the caller's object stays advanced by `count` steps
// afterwards.
std::vector<double> delays(ReconnectBackoff& backoff, double randomness, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(backoff.nextDelay(randomness));
  return out;
}

TEST(ReconnectBackoff, DoublesFromBaseUpToTheCeiling) {
  ReconnectBackoff backoff(1, 30, 0.2);
  // The sixth delay would be 32, which the ceiling cuts to 30.
  EXPECT_EQ(delays(backoff, 0, 8), (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(ReconnectBackoff, JitterScalesEachDelayWithinItsBand) {
  struct Case {
    double randomness;
    double first;
    double second;
  };
  // The factor is 1 + 0.2 * randomness, so 0.5 gives 1.1. Doubling starts from the plain delay: if
  // jitter compounded, the second value for 1 would be 2.88, not 2.4.
  for (auto c : {Case{1, 1.2, 2.4}, Case{-1, 0.8, 1.6}, Case{0.5, 1.1, 2.2}}) {
    ReconnectBackoff backoff(1, 30, 0.2);
    EXPECT_DOUBLE_EQ(backoff.nextDelay(c.randomness), c.first) << c.randomness;
    EXPECT_DOUBLE_EQ(backoff.nextDelay(c.randomness), c.second) << c.randomness;
  }
}

TEST(ReconnectBackoff, ResetStartsAgainFromBase) {
  ReconnectBackoff backoff(1, 30, 0.2);
  delays(backoff, 0, 4);
  backoff.reset();
  EXPECT_EQ(backoff.nextDelay(0), 1);
  EXPECT_EQ(backoff.nextDelay(0), 2);
}

TEST(ReconnectBackoff, NeverNegativeAndSettlesAtTheCeilingForever) {
  ReconnectBackoff wild(1, 30, 1.5);
  // The factor is 1 - 1.5 = -0.5 here, so the result must be clamped to zero.
  EXPECT_EQ(wild.nextDelay(-1), 0);
  ReconnectBackoff backoff(1, 30, 0);
  // Far past the exponent where 2^attempt overflows a double.
  for (int i = 0; i < 2000; ++i) backoff.nextDelay(0);
  EXPECT_EQ(backoff.nextDelay(0), 30);
}

TEST(DialRule, TheSideThatSortsFirstDials) {
  using Role = DialRule::Role;
  const std::string a(64, 'a');
  // Built by append: g++ 12 at -O2 misreports operator+ here (-Warray-bounds).
  std::string b(63, 'a');
  b += 'b';
  EXPECT_EQ(DialRule::role(a, b), Role::dial);
  EXPECT_EQ(DialRule::role(b, a), Role::accept);
  // With equal ids neither side dials.
  EXPECT_EQ(DialRule::role(a, a), Role::accept);
  // A proper prefix sorts before the longer string.
  EXPECT_EQ(DialRule::role("ab", "abc"), Role::dial);
  EXPECT_EQ(DialRule::role("abc", "ab"), Role::accept);
  // Code point order, not signed bytes: "é" (0xc3 0xa9) sorts after "z".
  EXPECT_EQ(DialRule::role("z", "\xc3\xa9"), Role::dial);
}

TEST(PairingRefusal, TextIsTheCaseNameAndCasesHashApart) {
  struct Case {
    PairingRefusal refusal;
    const char* text;
  };
  std::unordered_set<PairingRefusal> seen;
  for (const auto& c :
       {Case{PairingRefusal::noOffer(), "noOffer"}, Case{PairingRefusal::expired(), "expired"},
        Case{PairingRefusal::wrongSecret(), "wrongSecret"},
        Case{PairingRefusal::rateLimited(), "rateLimited"}}) {
    EXPECT_STREQ(c.refusal.what(), c.text);
    // insert() reports false if an equal refusal is already present, so this fails when two cases
    // compare equal.
    EXPECT_TRUE(seen.insert(c.refusal).second) << c.text;
  }
  EXPECT_TRUE(seen.contains(PairingRefusal::expired()));
}

TEST(ConstantTimeEqual, ComparesLengthsThenEveryByte) {
  const Bytes secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Differences at either end catch a comparison that skips the first or last byte.
  auto lastDiffers = secret;
  lastDiffers.back() ^= 0x80;
  auto firstDiffers = secret;
  firstDiffers.front() ^= 1;
  EXPECT_TRUE(constantTimeEqual(secret, secret));
  EXPECT_FALSE(constantTimeEqual(secret, lastDiffers));
  EXPECT_FALSE(constantTimeEqual(secret, firstDiffers));
  EXPECT_FALSE(constantTimeEqual(secret, Bytes(secret.begin(), secret.end() - 1)));
  EXPECT_FALSE(constantTimeEqual(secret, Bytes{}));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
}

TEST(Liveness, StandardIsTwentyTenOne) {
  // As a constexpr copy, this stops compiling if the standard values cease to be compile-time
  // constants.
  constexpr auto standard = ControlPlaneLiveness::standard;
  EXPECT_EQ(standard.pingInterval, 20s);
  EXPECT_EQ(standard.pongTimeout, 10s);
  EXPECT_EQ(standard.tick, 1s);
}

}  // namespace
}  // namespace vesk
