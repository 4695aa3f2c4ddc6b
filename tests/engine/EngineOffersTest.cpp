// Offers and their answers between two engines on loopback: automatic
// accepts, prompts answered or left to lapse, the policy's refusals, and
// strangers.

#include <gmock/gmock.h>

#include <VeskKit/Logger.hpp>

#include "engine/EngineHarness.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;

class EngineOffers : public EnginePair {};

// What the receiving side does with an offer that reached it.
enum class Answer { none, yes, no, lapse };

struct OfferCase {
  const char* what;
  ReceivePolicy policy;
  bool receiverPairs;
  Answer answer;
  // What the sender's send() ends with: "" for success, else the error text.
  std::string sendError;
  TransferStatus senderStatus;
  // Absent: the receiver keeps no record.
  std::optional<TransferStatus::Kind> receiverStatus;
  std::string receiverReason;
};

TEST_F(EngineOffers, EachOutcomeOfAnOffer) {
  const auto standard = ReceivePolicy::standard();
  const ReceivePolicy askAlways(0, standard.sanityCapBytes, standard.freeSpaceMultiplier);
  const ReceivePolicy tinyCap(standard.defaultAutoAcceptBytes, 10, standard.freeSpaceMultiplier);
  const ReceivePolicy noRoom(standard.defaultAutoAcceptBytes, standard.sanityCapBytes, 1e30);
  const auto declinedBy = errorText(VeskError::transferFailed("declined by the recipient"));
  std::vector<OfferCase> cases = {
      {"automatic accept", standard, true, Answer::none, "", TransferStatus::completed(),
       TransferStatus::Kind::completed, ""},
      {"prompt answered yes", askAlways, true, Answer::yes, "", TransferStatus::completed(),
       TransferStatus::Kind::completed, ""},
      {"prompt answered no", askAlways, true, Answer::no, declinedBy,
       TransferStatus::declined("declined"), TransferStatus::Kind::declined, "declined"},
      {"prompt lapses", askAlways, true, Answer::lapse,
       errorText(VeskError::transferFailed("peer did not respond")),
       TransferStatus::failed("peer did not respond"), TransferStatus::Kind::declined, "no answer"},
      {"too large", tinyCap, true, Answer::none,
       errorText(VeskError::transferFailed("declined: too_large")),
       TransferStatus::declined("too_large"), std::nullopt, ""},
      {"no space", noRoom, true, Answer::none,
       errorText(VeskError::transferFailed("declined: no_space")),
       TransferStatus::declined("no_space"), std::nullopt, ""},
      {"stranger", standard, false, Answer::none, declinedBy, TransferStatus::declined("declined"),
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scoped(log);
    DeviceOptions receiving;
    receiving.policy = c.policy;
    make({}, receiving, c.receiverPairs);
    auto bytes = patternBytes(300'000, 11);
    auto file = sender_->makeFile("photo.jpg", bytes);
    auto sending = startSend(file);
    auto id = offeredId();
    ASSERT_TRUE(id);

    if (c.answer != Answer::none) {
      auto prompt = receiver_->nextPrompt();
      ASSERT_TRUE(prompt);
      EXPECT_EQ(prompt->offer.transferId, *id);
      EXPECT_EQ(prompt->from, sender_->id());
      EXPECT_TRUE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
      if (c.answer == Answer::lapse) {
        // The prompt's lapse and the sender's wait for an answer.
        ASSERT_TRUE(receiver_->clock->waitForSleepers(1));
        EXPECT_EQ(receiver_->clock->advance(TransferEngine::decisionTimeout - 1s), 0u);
        EXPECT_EQ(receiver_->clock->sleeperCount(), 1u);
        EXPECT_TRUE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
        receiver_->clock->advance(1s);
        ASSERT_TRUE(receiver_->waitForStatus(*id, TransferStatus::declined("no answer")));
        EXPECT_FALSE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
        ASSERT_TRUE(sender_->clock->waitForSleepers(1));
        EXPECT_EQ(kindOf(*sender_->record(*id)), "offered");
        sender_->clock->advance(TransferEngine::decisionTimeout);
      } else {
        runtime_.blockOn(receiver_->engine->respond(*id, c.answer == Answer::yes));
        EXPECT_FALSE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
      }
    }

    auto result = finish(sending);
    EXPECT_EQ(result.error, c.sendError);
    EXPECT_EQ(sender_->record(*id)->status(), c.senderStatus);
    auto received = receiver_->record(*id);
    if (!c.receiverStatus) {
      EXPECT_FALSE(received);
    } else {
      ASSERT_TRUE(received);
      EXPECT_EQ(received->status().kind(), *c.receiverStatus);
      EXPECT_EQ(received->status().reason(), c.receiverReason);
      EXPECT_EQ(received->peerNodeId(), sender_->id());
    }
    if (c.senderStatus.kind() == TransferStatus::Kind::completed) {
      ASSERT_TRUE(result.value);
      EXPECT_EQ(result.value->status(), TransferStatus::completed());
      auto where = received->status().url();
      ASSERT_TRUE(where);
      EXPECT_EQ(*where, receiver_->inbox() / "photo.jpg");
      EXPECT_EQ(received->offer().hash, hashOf(bytes));
      EXPECT_EQ(hashOf(readBytes(*where)), hashOf(bytes));
      EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("photo.jpg"));
    }
    const auto strangerLine =
        "declined offer from non-contact " + sender_->id().substr(0, 12) + "\u2026";
    EXPECT_EQ(log->contains(LogLevel::info, strangerLine), !c.receiverPairs);
    startOver();
  }
}

}  // namespace
}  // namespace vesk::test
