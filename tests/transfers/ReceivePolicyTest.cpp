/*
 * Pins down how an incoming transfer offer is answered and how the free space behind that answer
 * is measured. One table runs offers of chosen sizes through a policy's decide() with a sender and
 * an available byte count, and expects silent decline, decline with a reason, prompt or automatic
 * acceptance. Further tests cover the policy's stored values, equality of decisions, the text and
 * JSON forms of decline reasons, and availableBytes(), whose failures come out as 0 and so feed
 * the space rule as a full disk.
 */
#include <gtest/gtest.h>

#include <VeskKit/DeclineReason.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/ReceivePolicy.hpp>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/FaultyFileManager.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

// Takes the free-space rule out of play: even 1.1 times the 100'000'000'000 byte cap is far below
// this value.
constexpr auto kUnlimited = std::numeric_limits<std::int64_t>::max();

TransferOffer offerOfSize(std::int64_t size) {
  return TransferOffer{*Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"), "file.bin", size,
                       std::string(64, 'a'), std::nullopt};
}

// Leaving the argument out means the contact has no limit of its own and the policy's default
// applies. That differs from 0, which is a real limit that lets just empty offers through unasked.
Contact contact(std::optional<std::int64_t> autoAcceptBytes = std::nullopt) {
  return Contact("peer", "Laptop", std::nullopt, WallTime(std::chrono::seconds(1'700'000'000)),
                 autoAcceptBytes);
}

const auto kDecline = [](DeclineReason r) { return ReceiveDecision::decline(r); };

// The order under test is unknown sender, size cap, free space, then the automatic limit. Several
// rows break two rules at once to fix that order: an offer above the cap on a full disk must
// report tooLarge, not noSpace.
TEST(ReceivePolicyTest, DecideAppliesTheFirstMatchingRule) {
  const auto standard = ReceivePolicy::standard();
  const auto stranger = std::optional<Contact>();
  struct Case {
    const char* name;
    ReceivePolicy policy;
    std::optional<Contact> sender;
    std::int64_t size;
    std::int64_t available;
    ReceiveDecision expected;
  };
  // An offer fits when size times multiplier is at most the available count. 25'000'001 x 1.1 is
  // 27'500'001.1, so 27'500'002 free bytes lead to a prompt and 27'500'001 to noSpace. With
  // multiplier 2, 60 bytes need 120 and 110 are too few. Limits and cap are inclusive; one byte
  // more changes the answer.
  const std::vector<Case> cases = {
      // Strangers are refused before anything else is looked at.
      {"stranger, tiny offer", standard, stranger, 1, kUnlimited,
       ReceiveDecision::declineSilently()},
      {"stranger, offer above the cap", standard, stranger, 200'000'000'000, 0,
       ReceiveDecision::declineSilently()},
      // Default limit.
      {"at the default limit", standard, contact(), 25'000'000, kUnlimited,
       ReceiveDecision::autoAccept()},
      {"one above the default limit", standard, contact(), 25'000'001, 27'500'002,
       ReceiveDecision::prompt()},
      {"one above the default limit, short of space", standard, contact(), 25'000'001, 27'500'001,
       kDecline(DeclineReason::noSpace)},
      // The cap.
      {"exactly the cap", standard, contact(), 100'000'000'000, kUnlimited,
       ReceiveDecision::prompt()},
      {"one above the cap", standard, contact(), 100'000'000'001, kUnlimited,
       kDecline(DeclineReason::tooLarge)},
      {"above the cap on a full disk", standard, contact(), 100'000'000'001, 0,
       kDecline(DeclineReason::tooLarge)},
      // Free space, compared in doubles.
      {"1.1 x 1000 fits 1100 exactly", standard, contact(), 1000, 1100,
       ReceiveDecision::autoAccept()},
      {"1.1 x 1001 does not fit 1100", standard, contact(), 1001, 1100,
       kDecline(DeclineReason::noSpace)},
      {"1.1 x 100 is 110.00000000000001", standard, contact(), 100, 110,
       kDecline(DeclineReason::noSpace)},
      {"failed space query, one byte", standard, contact(), 1, 0, kDecline(DeclineReason::noSpace)},
      {"failed space query, empty offer", standard, contact(), 0, 0, ReceiveDecision::autoAccept()},
      // A contact's own limit wins in both directions.
      {"own limit 0, empty offer", standard, contact(0), 0, kUnlimited,
       ReceiveDecision::autoAccept()},
      {"own limit 0, one byte", standard, contact(0), 1, kUnlimited, ReceiveDecision::prompt()},
      {"own limit above the default", standard, contact(10'000'000'000), 5'000'000'000, kUnlimited,
       ReceiveDecision::autoAccept()},
      {"own limit above the default, no space", standard, contact(10'000'000'000), 5'000'000'000,
       5'000'000'000, kDecline(DeclineReason::noSpace)},
      {"own limit below the default", standard, contact(1000), 1001, kUnlimited,
       ReceiveDecision::prompt()},
      // Other policy values are used as given.
      {"multiplier 1", ReceivePolicy(10, 1000, 1.0), contact(), 110, 110,
       ReceiveDecision::prompt()},
      {"multiplier 2", ReceivePolicy(10, 1000, 2.0), contact(), 60, 110,
       kDecline(DeclineReason::noSpace)},
      {"small cap", ReceivePolicy(10, 100, 1.0), contact(), 101, kUnlimited,
       kDecline(DeclineReason::tooLarge)},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, since the expectations share one source line.
    SCOPED_TRACE(c.name);
    auto decision = c.policy.decide(offerOfSize(c.size), c.sender, c.available);
    EXPECT_EQ(decision, c.expected) << decision.description();
  }
}

TEST(ReceivePolicyTest, StandardValuesAndInitializerKeepTheirArguments) {
  const auto standard = ReceivePolicy::standard();
  EXPECT_EQ(standard.defaultAutoAcceptBytes, 25'000'000);
  EXPECT_EQ(standard.sanityCapBytes, 100'000'000'000);
  EXPECT_EQ(standard.freeSpaceMultiplier, 1.1);
  // Odd values on purpose: the constructor neither clamps nor rejects a negative limit, a zero cap
  // or a multiplier below 1.
  const ReceivePolicy custom(-1, 0, 0.5);
  EXPECT_EQ(custom.defaultAutoAcceptBytes, -1);
  EXPECT_EQ(custom.sanityCapBytes, 0);
  EXPECT_EQ(custom.freeSpaceMultiplier, 0.5);
}

TEST(ReceiveDecisionTest, EqualityIncludesTheReason) {
  EXPECT_EQ(kDecline(DeclineReason::noSpace), kDecline(DeclineReason::noSpace));
  EXPECT_NE(kDecline(DeclineReason::noSpace), kDecline(DeclineReason::tooLarge));
  // A silent decline is a decision of its own, not a decline whose reason happens to be ignored.
  EXPECT_NE(kDecline(DeclineReason::noSpace), ReceiveDecision::declineSilently());
  EXPECT_NE(ReceiveDecision::autoAccept(), ReceiveDecision::prompt());
  EXPECT_EQ(kDecline(DeclineReason::tooLarge).reason(), DeclineReason::tooLarge);
  EXPECT_EQ(ReceiveDecision::prompt().reason(), std::nullopt);
}

// Matching is exact and case-sensitive. The enumerator's own spelling, tooLarge, is not a wire
// text; too_large is.
TEST(DeclineReasonTest, RawValuesAreTheWireTexts) {
  struct Case {
    std::string raw;
    std::optional<DeclineReason> expected;
  };
  const std::vector<Case> cases = {
      {"too_large", DeclineReason::tooLarge},
      {"no_space", DeclineReason::noSpace},
      {"tooLarge", std::nullopt},
      {"NO_SPACE", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(declineReasonFromRawValue(c.raw), c.expected);
    nlohmann::json json = c.raw;
    if (c.expected) {
      EXPECT_EQ(rawValue(*c.expected), c.raw);
      EXPECT_EQ(nlohmann::json(*c.expected), json);
      EXPECT_EQ(json.get<DeclineReason>(), *c.expected);
    } else {
      // The expected type is the library's base exception, so whichever of its subclasses is
      // thrown passes.
      EXPECT_THROW(json.get<DeclineReason>(), nlohmann::json::exception);
    }
  }
  // JSON null is refused like an unknown text instead of turning into some default reason.
  EXPECT_THROW(nlohmann::json(nullptr).get<DeclineReason>(), nlohmann::json::exception);
}

TEST(ReceivePolicyTest, AvailableBytesReadsTheVolumeAndCountsFailureAsZero) {
  TempDirectory dir;
  const auto measured = ReceivePolicy::availableBytes(dir.path());
  const auto reference = LocalFileManager().availableCapacity(dir.path());
  // Rules out the failure value, as two zeros would also pass the closeness check below.
  EXPECT_GT(measured, 0);
  // Other processes write meanwhile; the two readings are of the same volume.
  EXPECT_LT(std::llabs(measured - reference), std::int64_t(1) << 30);

  EXPECT_EQ(ReceivePolicy::availableBytes(dir.path() / "missing" / "deeper"), 0);
  EXPECT_EQ(ReceivePolicy::availableBytes(""), 0);
}

TEST(ReceivePolicyTest, AvailableBytesThroughAFileManager) {
  TempDirectory dir;
  FaultyFileManager files;
  EXPECT_GT(ReceivePolicy::availableBytes(dir.path(), files), 0);

  // Makes the capacity query fail although the directory exists, so the 0 comes from the failed
  // call and not from a bad path.
  files.failNext(FaultyFileManager::Call::availableCapacity);
  EXPECT_EQ(ReceivePolicy::availableBytes(dir.path(), files), 0);

  files.setAvailableCapacity(1234);
  EXPECT_EQ(ReceivePolicy::availableBytes(dir.path(), files), 1234);
  // A negative capacity is raised to 0, so callers get a count that is never below zero.
  files.setAvailableCapacity(-5);
  EXPECT_EQ(ReceivePolicy::availableBytes(dir.path(), files), 0);

  EXPECT_EQ(ReceivePolicy::availableBytes(dir.path() / "missing", LocalFileManager()), 0);
}

}  // namespace
}  // namespace vesk
