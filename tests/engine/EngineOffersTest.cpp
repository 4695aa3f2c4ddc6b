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

// One row of the table: how the receiver is set up, what it answers, and how each end should
// finish. The ends are stated apart because they can differ: a lapsed prompt is a failure to the
// sender but a decline to the receiver.
struct OfferCase {
  const char* what;
  ReceivePolicy policy;
  // When false, the receiver does not have the sender among its contacts.
  bool receiverPairs;
  Answer answer;
  // What the sender's send() ends with: "" for success, else the error text.
  std::string sendError;
  TransferStatus senderStatus;
  // Absent: the receiver keeps no record.
  std::optional<TransferStatus::Kind> receiverStatus;
  // Checked apart from the kind, since a completed record on the receiver also carries the
  // location of the file and so is not compared as a whole.
  std::string receiverReason;
};

// Every case sends the same 300,000 bytes through a new pair of devices, so the outcome depends
// only on the policy, the pairing and the answer.
TEST_F(EngineOffers, EachOutcomeOfAnOffer) {
  const auto standard = ReceivePolicy::standard();
  // With an automatic limit of 0, any file that is not empty has to be asked about.
  const ReceivePolicy askAlways(0, standard.sanityCapBytes, standard.freeSpaceMultiplier);
  // 300,000 bytes exceed a cap of 10, so the offer is refused without a prompt even though its
  // size is within the automatic limit.
  const ReceivePolicy tinyCap(standard.defaultAutoAcceptBytes, 10, standard.freeSpaceMultiplier);
  // The file size times 1e30 is 3e35 bytes, more than any volume has free.
  const ReceivePolicy noRoom(standard.defaultAutoAcceptBytes, standard.sanityCapBytes, 1e30);
  // A stranger and a contact whose user said no give the sender the same text.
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
    // A sink for each case keeps a stranger's log line from being found in the case after it.
    auto log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scoped(log);
    DeviceOptions receiving;
    receiving.policy = c.policy;
    make({}, receiving, c.receiverPairs);
    auto bytes = patternBytes(300'000, 11);
    auto file = sender_->makeFile("photo.jpg", bytes);
    auto sending = startSend(file);
    // The engine picks the id inside send(), which is still running here, so the id is taken from
    // the first "offered" update.
    auto id = offeredId();
    ASSERT_TRUE(id);

    // Rows with no answer raise no prompt, and waiting for one would use up the full time limit.
    if (c.answer != Answer::none) {
      auto prompt = receiver_->nextPrompt();
      ASSERT_TRUE(prompt);
      EXPECT_EQ(prompt->offer.transferId, *id);
      EXPECT_EQ(prompt->from, sender_->id());
      EXPECT_TRUE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
      if (c.answer == Answer::lapse) {
        // The prompt's lapse and the sender's wait for an answer.
        ASSERT_TRUE(receiver_->clock->waitForSleepers(1));
        // The sleeper was awaited first, because time advanced before it exists would not count
        // towards its deadline. One second short of the timeout wakes nobody; the second added
        // below reaches the deadline exactly.
        EXPECT_EQ(receiver_->clock->advance(TransferEngine::decisionTimeout - 1s), 0u);
        EXPECT_EQ(receiver_->clock->sleeperCount(), 1u);
        EXPECT_TRUE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
        receiver_->clock->advance(1s);
        ASSERT_TRUE(receiver_->waitForStatus(*id, TransferStatus::declined("no answer")));
        EXPECT_FALSE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(*id)));
        ASSERT_TRUE(sender_->clock->waitForSleepers(1));
        // Each device has its own clock, and only the receiver's has moved. The sender therefore
        // still waits after the receiver's prompt has lapsed, until its own clock passes the
        // timeout.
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
    // The receiver's record may change after the sender's send has ended.
    if (c.receiverStatus) {
      ASSERT_TRUE(receiver_->waitForUpdate(
          *id, [&](const Transfer& t) { return t.status().kind() == *c.receiverStatus; }));
    }
    auto received = receiver_->record(*id);
    if (!c.receiverStatus) {
      // The sender has its refusal by now, so the receiver has already judged the offer; a missing
      // record does not mean that the offer is still on its way.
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
      // Also shows that no partial or second copy is left beside the file.
      EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("photo.jpg"));
    }
    const auto strangerLine =
        "declined offer from non-contact " + sender_->id().substr(0, 12) + "\u2026";
    // The comparison works both ways: the line must appear for a stranger and must not appear for
    // a contact. It shows the first 12 characters of the node id.
    EXPECT_EQ(log->contains(LogLevel::info, strangerLine), !c.receiverPairs);
    // The next case needs an empty inbox, as the same file name is expected there alone.
    startOver();
  }
}

TEST_F(EngineOffers, PromptsAreListedOldestFirstAndAnsweredOnce) {
  make();
  auto& engine = *receiver_->engine;
  // A negative limit is stored as 0, so both ten-byte files sent below lead to prompts.
  runtime_.blockOn(engine.setDefaultAutoAcceptBytes(-5));
  EXPECT_EQ(valueOf(runtime_, engine.policy()).defaultAutoAcceptBytes, 0);

  // Judged before anything arrived: the destination does not exist yet, and
  // its volume is measured where it will be made.
  ASSERT_FALSE(std::filesystem::exists(receiver_->inbox()));
  TransferOffer empty{Uuid::random(), "empty", 0, hashOf({}), std::nullopt};
  TransferOffer small{Uuid::random(), "small", 10, hashOf(patternBytes(10)), std::nullopt};
  // The limit is inclusive: a size of 0 is within a limit of 0, while 10 is above it.
  EXPECT_EQ(valueOf(runtime_, engine.decide(empty, sender_->id())), ReceiveDecision::autoAccept());
  EXPECT_EQ(valueOf(runtime_, engine.decide(small, sender_->id())), ReceiveDecision::prompt());

  auto first = startSend(sender_->makeFile("first", patternBytes(10, 1)));
  ASSERT_TRUE(receiver_->nextPrompt(0));
  // The manual clock moves only when told to, so without this step both offers would carry the
  // same time and their order would prove nothing.
  receiver_->clock->advance(5s);  // the second arrives later
  auto second = startSend(sender_->makeFile("second", patternBytes(10, 2)));
  ASSERT_TRUE(receiver_->nextPrompt(1));
  auto waiting = runtime_.blockOn(engine.awaitingAnswer());
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].offer().name, "first");
  EXPECT_EQ(waiting[1].offer().name, "second");

  const auto firstId = waiting[0].id();
  runtime_.blockOn(engine.respond(firstId, false));
  // A late change of mind and an answer to an unknown id are both ignored without an error; the
  // status checked below is still the first answer's.
  runtime_.blockOn(engine.respond(firstId, true));  // no longer pending: nothing
  runtime_.blockOn(engine.respond(Uuid::random(), true));
  EXPECT_EQ(finish(first).error, errorText(VeskError::transferFailed("declined by the recipient")));
  EXPECT_EQ(receiver_->record(firstId)->status(), TransferStatus::declined("declined"));
  waiting = runtime_.blockOn(engine.awaitingAnswer());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].offer().name, "second");
  runtime_.blockOn(engine.respond(waiting[0].id(), true));
  EXPECT_EQ(finish(second).error, "");
  EXPECT_EQ(readBytes(receiver_->inbox() / "second"), patternBytes(10, 2));
}

TEST_F(EngineOffers, AnOfferCannotTakeOverAnotherTransfersRecord) {
  make();
  auto sending = startSend(sender_->makeFile("mine.txt", patternBytes(100)));
  auto result = finish(sending);
  ASSERT_EQ(result.error, "");
  const auto mine = *result.value;
  // Updates from the finished send must be in the recorder before they are counted, or a late one
  // would look like an effect of the offers below.
  sender_->settle();
  const auto before = sender_->updates->items().size();

  // The receiver, a contact, offers files under ids of its own choosing.
  struct Case {
    const char* what;
    TransferOffer offer;
  };
  for (const auto& c : {
           Case{"the id of the sender's own transfer",
                TransferOffer{mine.id(), "evil.txt", 5, hashOf(patternBytes(5)), std::nullopt}},
           Case{"a negative size", TransferOffer{Uuid::random(), "odd", -5, "", std::nullopt}},
       }) {
    // Called directly, not over the network, so that ids and sizes can be chosen freely. The offer
    // comes from a contact, so a refusal is due to the offer itself and not to missing pairing.
    auto handled = runtime_.blockOn(sender_->engine->handleOffer(c.offer, receiver_->id()));
    EXPECT_FALSE(handled) << c.what;
    // Covers both rows: the reused id has a record, which must still be a sending one, while the
    // new id may have no receiving record at all.
    EXPECT_FALSE(sender_->record(c.offer.transferId) &&
                 sender_->record(c.offer.transferId)->direction() == TransferDirection::receiving)
        << c.what;
  }
  // Compares the whole record, so a changed name, size or status would show as well.
  EXPECT_EQ(sender_->record(mine.id()), mine);
  // Lets any stray update reach the recorder before the count is compared.
  sender_->settle();
  EXPECT_EQ(sender_->updates->items().size(), before);
}

}  // namespace
}  // namespace vesk::test
