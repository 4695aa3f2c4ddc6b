/*
 * Checks the records kept about a transfer: its direction, its status, its measured speed and the
 * object that joins them. Samples of a running byte count go into a rate, which turns them into a
 * smoothed bytes-per-second estimate, and remaining time is the bytes left divided by that
 * estimate. A transfer combines the byte count held in its active status with the offer's size and
 * its own rate. Much of the tables' effort goes into the edges: samples too early or out of order,
 * missing or zero rates, and counts whose difference does not fit a signed 64-bit integer.
 */
#include <gtest/gtest.h>

#include <VeskKit/Transfer.hpp>
#include <VeskKit/TransferDirection.hpp>
#include <VeskKit/TransferRate.hpp>
#include <VeskKit/TransferStatus.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using WallTime = TransferRate::WallTime;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
// kMax - kMin is 2^64 - 1, which overflows a signed 64-bit subtraction; rows using both check that
// the difference is formed another way.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// A fixed start keeps the results independent of the real clock; the rates depend on the offsets
// from it.
const WallTime kStart = WallTime(std::chrono::seconds(1'800'000'000));

TransferOffer offerOfSize(std::int64_t size) {
  return TransferOffer{*Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"), "file.bin", size,
                       std::string(64, 'a'), std::nullopt};
}

// Texts are neither trimmed nor case-folded: "sending" with a trailing space is unknown.
TEST(TransferDirectionTest, RawValuesMatchExactlyAndRoundTripThroughJson) {
  struct Case {
    std::string raw;
    std::optional<TransferDirection> expected;
  };
  const std::vector<Case> cases = {
      {"sending", TransferDirection::sending},
      {"receiving", TransferDirection::receiving},
      {"Sending", std::nullopt},
      {"RECEIVING", std::nullopt},
      {"sending ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(transferDirectionFromRawValue(c.raw), c.expected);
    nlohmann::json json = c.raw;
    if (c.expected) {
      EXPECT_EQ(rawValue(*c.expected), c.raw);
      EXPECT_EQ(nlohmann::json(*c.expected), json);
      EXPECT_EQ(json.get<TransferDirection>(), *c.expected);
    } else {
      EXPECT_THROW(json.get<TransferDirection>(), nlohmann::json::exception);
    }
  }
  EXPECT_THROW(nlohmann::json(1).get<TransferDirection>(), nlohmann::json::exception);
}

// An active status with zero bytes counts as unfinished, and completed is finished with or without
// a path.
TEST(TransferStatusTest, OnlyOutcomesAreFinished) {
  struct Case {
    TransferStatus status;
    bool finished;
  };
  const std::vector<Case> cases = {
      {TransferStatus::active(0), false},
      {TransferStatus::queued(), false},
      {TransferStatus::offered(), false},
      {TransferStatus::completed(), true},
      {TransferStatus::completed(std::filesystem::path("/tmp/x")), true},
      {TransferStatus::declined("no_space"), true},
      {TransferStatus::failed("hash mismatch"), true},
      {TransferStatus::cancelled(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.description());
    EXPECT_EQ(c.status.isFinished(), c.finished);
  }
}

// Both the case and its payload count: declined and failed differ even when they carry the same
// text.
TEST(TransferStatusTest, EqualityComparesCaseAndPayload) {
  using P = std::filesystem::path;
  EXPECT_EQ(TransferStatus::active(5), TransferStatus::active(5));
  EXPECT_NE(TransferStatus::active(5), TransferStatus::active(6));
  EXPECT_EQ(TransferStatus::completed(), TransferStatus::completed(std::nullopt));
  EXPECT_EQ(TransferStatus::completed(P("/a/b")), TransferStatus::completed(P("/a/b")));
  EXPECT_NE(TransferStatus::completed(P("/a/b")), TransferStatus::completed(P("/a/c")));
  EXPECT_NE(TransferStatus::completed(P("/a/b")), TransferStatus::completed());
  EXPECT_EQ(TransferStatus::declined("x"), TransferStatus::declined("x"));
  EXPECT_NE(TransferStatus::declined("x"), TransferStatus::declined("y"));
  EXPECT_NE(TransferStatus::declined("x"), TransferStatus::failed("x"));
  EXPECT_NE(TransferStatus::queued(), TransferStatus::offered());
  EXPECT_NE(TransferStatus::active(0), TransferStatus::offered());
}

struct Sample {
  // Running total, not an increment: {1000, 500ms} followed by {1500, 1000ms} means 500 new bytes
  // in the second interval.
  std::int64_t bytes;
  std::chrono::milliseconds after;  // since kStart
};

TransferRate rateFrom(const std::vector<Sample>& samples) {
  TransferRate rate;
  for (const auto& s : samples) rate.record(s.bytes, kStart + s.after);
  return rate;
}

// The first sample sets an anchor and gives no estimate. A later one counts once at least 0.5 s
// has passed since the anchor; it then becomes the new anchor, and its speed is blended as 0.3 new
// plus 0.7 old.
TEST(TransferRateTest, SamplesGiveHalfSecondIntervalsAndMovingAverage) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::optional<double> expected;
  };
  // In the moving average row the intervals run at 1000 / 0.5 = 2000 and 500 / 0.5 = 1000, giving
  // 300 + 1400 = 1700. The last row needs the subtraction done before conversion to double: near
  // 2^63 doubles are 1024 apart, so converting first would yield 1024 bytes and a rate of 2048
  // instead of 2000.
  const std::vector<Case> cases = {
      {"nothing recorded", {}, std::nullopt},
      {"first sample only anchors", {{1000, 0ms}}, std::nullopt},
      {"second sample too early", {{0, 0ms}, {1000, 400ms}}, std::nullopt},
      {"exactly half a second", {{0, 0ms}, {1000, 500ms}}, 2000.0},
      {"early sample absorbed into the next interval",
       {{0, 0ms}, {1000, 400ms}, {1000, 500ms}},
       2000.0},
      {"several early samples absorbed",
       {{0, 0ms}, {100, 200ms}, {200, 400ms}, {1000, 1000ms}},
       1000.0},
      {"moving average", {{0, 0ms}, {1000, 500ms}, {1500, 1000ms}}, 0.3 * 1000 + 0.7 * 2000},
      {"counter going backwards ignored", {{0, 0ms}, {1000, 500ms}, {500, 100'000ms}}, 2000.0},
      {"time going backwards ignored", {{0, 1000ms}, {1000, 0ms}}, std::nullopt},
      {"no progress gives zero", {{7, 0ms}, {7, 500ms}}, 0.0},
      {"difference beyond 64 signed bits", {{kMin, 0ms}, {kMax, 1000ms}}, 18446744073709551615.0},
      {"negative anchor, maximum count", {{-1, 0ms}, {kMax, 500ms}}, 18446744073709551616.0},
      {"maximum counts", {{kMax - 1000, 0ms}, {kMax, 500ms}}, 2000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rateFrom(c.samples).bytesPerSecond(), c.expected);
  }
}

TEST(TransferRateTest, IgnoredSampleKeepsTheAnchor) {
  // The backward sample must not move the anchor: the next interval is
  // measured from (1000 bytes, 0.5 s), giving 2000 bytes/s again.
  auto rate = rateFrom({{0, 0ms}, {1000, 500ms}, {500, 600ms}, {2000, 1000ms}});
  // The second interval also runs at 2000, so the blend 0.3 x 2000 + 0.7 x 2000 leaves the
  // estimate unchanged.
  EXPECT_EQ(rate.bytesPerSecond(), 2000.0);
  // And an early sample neither: 1000 more bytes over 0.5 s from the anchor.
  auto early = rateFrom({{0, 0ms}, {1000, 500ms}, {1900, 900ms}, {2000, 1000ms}});
  EXPECT_EQ(early.bytesPerSecond(), 2000.0);
}

// The span from min() to max() does not fit the clock's own signed tick count. With 64-bit
// nanoseconds it is about 1.8e10 seconds, so 100 bytes give roughly 5e-9 bytes per second: tiny,
// but above zero.
TEST(TransferRateTest, ExtremeTimePointsDoNotOverflow) {
  TransferRate rate;
  rate.record(0, WallTime::min());
  rate.record(100, WallTime::max());
  // ASSERT rather than EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(rate.bytesPerSecond());
  EXPECT_GT(*rate.bytesPerSecond(), 0.0);
  EXPECT_LT(*rate.bytesPerSecond(), 1e-6);

  TransferRate backwards;
  backwards.record(0, WallTime::max());
  backwards.record(100, WallTime::min());
  EXPECT_EQ(backwards.bytesPerSecond(), std::nullopt);
}

TEST(TransferRateTest, EqualityCoversAnchorAndEstimate) {
  EXPECT_EQ(TransferRate(), TransferRate());
  EXPECT_EQ(rateFrom({{0, 0ms}, {1000, 500ms}}), rateFrom({{0, 0ms}, {1000, 500ms}}));
  EXPECT_NE(rateFrom({{0, 0ms}}), TransferRate());
  // This pair differs in the anchor's bytes alone, the next in its time alone; neither has an
  // estimate yet.
  EXPECT_NE(rateFrom({{0, 0ms}}), rateFrom({{1, 0ms}}));
  EXPECT_NE(rateFrom({{0, 0ms}}), rateFrom({{0, 1ms}}));
  // Same estimate, different anchor.
  EXPECT_NE(rateFrom({{0, 0ms}, {1000, 500ms}}), rateFrom({{1000, 0ms}, {2000, 500ms}}));
}

TEST(TransferRateTest, RemainingIsNeverNegativeAndNeedsAPositiveRate) {
  const auto at2000 = rateFrom({{0, 0ms}, {1000, 500ms}});
  // Holds an estimate of 0.0, unlike a fresh rate, which holds none. Both must yield no remaining
  // time, the zero one because it cannot be divided by.
  const auto atZero = rateFrom({{7, 0ms}, {7, 500ms}});
  struct Case {
    const char* name;
    TransferRate rate;
    std::int64_t bytes;
    std::int64_t of;
    std::optional<double> expected;
  };
  // Time left is (of - bytes) / rate: 2000 - 1000 bytes at 2000 per second is 0.5 s. A count past
  // the total gives 0.0, not a negative time and not an empty result.
  const std::vector<Case> cases = {
      {"fresh rate", TransferRate(), 0, 1000, std::nullopt},
      {"anchor only", rateFrom({{0, 0ms}}), 0, 1000, std::nullopt},
      {"zero rate", atZero, 0, 1000, std::nullopt},
      {"half done", at2000, 1000, 2000, 0.5},
      {"nothing done", at2000, 0, 4000, 2.0},
      {"more than total", at2000, 600, 500, 0.0},
      {"difference beyond 64 signed bits", at2000, kMin, kMax, 18446744073709551615.0 / 2000},
      {"far beyond total", at2000, kMax, kMin, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rate.remaining(c.bytes, c.of), c.expected);
  }
}

TEST(TransferTest, NewRecordHasTheOffersIdentityAndAFreshRate) {
  auto offer = offerOfSize(1000);
  Transfer t(offer, TransferDirection::receiving, "peer", TransferStatus::offered(), kStart);
  EXPECT_EQ(t.id(), offer.transferId);
  EXPECT_EQ(t.offer(), offer);
  EXPECT_EQ(t.direction(), TransferDirection::receiving);
  EXPECT_EQ(t.peerNodeId(), "peer");
  EXPECT_EQ(t.status(), TransferStatus::offered());
  EXPECT_EQ(t.startedAt(), kStart);
  EXPECT_EQ(t.rate(), TransferRate());

  // Recording through rate() changes the transfer's own rate, as the estimate read back below
  // shows. The first call sets the anchor, the second closes a half-second interval.
  t.rate().record(0, kStart);
  t.rate().record(1000, kStart + 500ms);
  t.setStatus(TransferStatus::active(1000));
  EXPECT_EQ(t.rate().bytesPerSecond(), 2000.0);
  EXPECT_EQ(t.status(), TransferStatus::active(1000));
}

// Every status but active yields nothing even with a usable rate, so an old estimate is not shown
// for a transfer that is waiting or over.
TEST(TransferTest, RemainingOnlyWhileActiveWithAPositiveRate) {
  const auto at2000 = rateFrom({{0, 0ms}, {1000, 500ms}});
  struct Case {
    const char* name;
    std::int64_t size;
    TransferStatus status;
    TransferRate rate;
    std::optional<double> expected;
  };
  // The bytes done come from the active status: size 4000 with 2000 done at 2000 per second leaves
  // 1.0 s.
  const std::vector<Case> cases = {
      {"active at start", 1000, TransferStatus::active(0), at2000, 0.5},
      {"active half way", 4000, TransferStatus::active(2000), at2000, 1.0},
      {"active past the size", 1000, TransferStatus::active(1500), at2000, 0.0},
      {"active without a rate", 1000, TransferStatus::active(0), TransferRate(), std::nullopt},
      {"active with a zero rate", 1000, TransferStatus::active(0), rateFrom({{7, 0ms}, {7, 500ms}}),
       std::nullopt},
      {"active with a peer's absurd count", kMax, TransferStatus::active(kMin), at2000,
       18446744073709551615.0 / 2000},
      {"queued", 1000, TransferStatus::queued(), at2000, std::nullopt},
      {"offered", 1000, TransferStatus::offered(), at2000, std::nullopt},
      {"completed", 1000, TransferStatus::completed(), at2000, std::nullopt},
      {"declined", 1000, TransferStatus::declined("no_space"), at2000, std::nullopt},
      {"failed", 1000, TransferStatus::failed("x"), at2000, std::nullopt},
      {"cancelled", 1000, TransferStatus::cancelled(), at2000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(offerOfSize(c.size), TransferDirection::sending, "peer", c.status, kStart);
    // A new transfer starts with an empty rate, so the row's rate has to be put in before asking
    // for the time left.
    t.setRate(c.rate);
    EXPECT_EQ(t.remaining(), c.expected);
  }
}

}  // namespace
}  // namespace vesk
