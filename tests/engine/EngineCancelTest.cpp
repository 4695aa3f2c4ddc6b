// Cancels by either side, messages that wait in the inbox, and messages
// from peers that must change nothing.

#include <gmock/gmock.h>

#include <VeskKit/TransferChunk.hpp>

#include "engine/EngineHarness.hpp"

namespace vesk::test {
namespace {

// Adds to the pair of engines the options for three situations and a way to stop a send at a known
// point. asking() goes to the receiver so that it prompts, stalling() to the sender so that its
// stream is held, and reporting() to the receiver so that progress comes back while it is held.
class EngineCancel : public EnginePair {
 protected:
  static DeviceOptions asking() {
    DeviceOptions options;
    auto standard = ReceivePolicy::standard();
    // With 0 as the first limit even an offer of 1000 bytes raises a prompt; the other two limits
    // stay as they are by default.
    options.policy = ReceivePolicy(0, standard.sanityCapBytes, standard.freeSpaceMultiplier);
    return options;
  }
  static DeviceOptions stalling() {
    DeviceOptions options;
    options.gatedStreams = 1;
    // Bytes past the first chunk wait until a test completes the gate's release.
    options.gateAfter = TransferChunk::byteCount;
    return options;
  }
  static DeviceOptions reporting() {
    DeviceOptions options;
    // startStalledSend waits for the sender to hear of the first chunk, and that news comes from
    // the receiver's reports.
    options.progressStep = TransferChunk::progressInterval;
    return options;
  }

  // Starts a send of `size` bytes, held after its first chunk, and waits
  // until both sides know the receiver holds that chunk: no message about
  // the transfer moves until the gate opens.
  Uuid startStalledSend(std::future<Result<Transfer>>& sending, std::int64_t size = 6 << 20) {
    file_ = sender_->makeFile("big.bin", patternBytes(std::size_t(size), 9));
    // The send is still running when this helper returns, so its future goes out through the
    // parameter and the test has to open the gate before finishing it.
    sending = startSend(file_);
    auto id = offeredId();
    EXPECT_TRUE(id);
    auto holdsChunk = [](const Transfer& t) {
      return t.status().bytesTransferred() >= TransferChunk::byteCount;
    };
    // Waiting for both sides means no report about the first chunk is still under way when the
    // test acts. Otherwise a late one could be taken for an effect of what the test does.
    EXPECT_TRUE(receiver_->waitForUpdate(*id, holdsChunk));
    EXPECT_TRUE(sender_->waitForUpdate(*id, holdsChunk));
    return *id;
  }

  std::filesystem::path file_;
};

TEST_F(EngineCancel, EitherSideCancelsWhileTheOfferAwaitsItsAnswer) {
  const auto cancelled = errorText(VeskError::transferCancelled());
  for (bool bySender : {true, false}) {
    SCOPED_TRACE(bySender ? "sender cancels" : "receiver cancels the prompt");
    // Each round gets a new pair of devices, and startOver() clears them away at its end, so the
    // second canceller does not meet the first one's records.
    make({}, asking());
    auto sending = startSend(sender_->makeFile("doc.pdf", patternBytes(1000)));
    auto prompt = receiver_->nextPrompt();
    ASSERT_TRUE(prompt);
    const auto id = prompt->offer.transferId;

    runtime_.blockOn((bySender ? sender_ : receiver_)->engine->cancel(id));
    auto result = finish(sending);
    // The sender's caller gets the same error whichever side cancelled.
    EXPECT_EQ(result.error, cancelled);
    EXPECT_EQ(sender_->record(id)->status(), TransferStatus::cancelled());
    ASSERT_TRUE(receiver_->waitForStatus(id, TransferStatus::cancelled()));
    // The sender's cancel withdraws the prompt; the receiver's own leaves it
    // answerable.
    EXPECT_EQ(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(id)), !bySender);
    EXPECT_EQ(runtime_.blockOn(receiver_->engine->awaitingAnswer()).size(), bySender ? 0u : 1u);
    EXPECT_EQ(sender_->clock->sleeperCount(), 0u) << "the answer's timer ended";
    startOver();
  }
}

TEST_F(EngineCancel, EitherSideCancelsWhileBytesMove) {
  for (bool bySender : {true, false}) {
    SCOPED_TRACE(bySender ? "sender cancels" : "receiver cancels");
    make(stalling(), reporting());
    std::future<Result<Transfer>> sending;
    auto id = startStalledSend(sending);

    auto& canceller = bySender ? sender_ : receiver_;
    runtime_.blockOn(canceller->engine->cancel(id));
    EXPECT_EQ(canceller->record(id)->status(), TransferStatus::cancelled());
    // The gate opens after the cancel is on record, so the transfer has no chance to complete
    // first.
    sender_->gate->release.complete();
    auto result = finish(sending);
    // When the receiver cancels, the sender may end with a different error, so just its presence
    // is checked. The exact text is required where the sender itself cancelled.
    EXPECT_NE(result.error, "");
    if (bySender) {
      EXPECT_EQ(result.error, errorText(VeskError::transferCancelled()));
    }

    // The other side ends too, short of completion, and the receiver keeps
    // what it got for a resend.
    auto& other = bySender ? receiver_ : sender_;
    // Any finished status ends the wait, so the next check rules out a completed one.
    ASSERT_TRUE(other->waitForUpdate(id, [](auto& t) { return t.status().isFinished(); }));
    EXPECT_NE(other->record(id)->status().kind(), TransferStatus::Kind::completed);
    auto names = namesIn(receiver_->inbox());
    // One name in the inbox means that the partial file is there and no finished file beside it.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with(".vesk-partial"));
    EXPECT_GT(std::filesystem::file_size(receiver_->inbox() / names[0]), 0u);
    // A cancelled send must give back the activity it held, or the count would stay above zero.
    EXPECT_EQ(sender_->activity->held(), 0);
    startOver();
  }
}

TEST_F(EngineCancel, TheCallersCancellationEndsItsSend) {
  make(stalling(), reporting());
  CancellationSource caller;
  auto file = sender_->makeFile("big.bin", patternBytes(6 << 20, 9));
  // Launched directly because startStalledSend takes no cancellation token.
  auto sending = launch(runtime_, sender_->engine->send(file, receiver_->id(), caller.token()));
  auto id = offeredId();
  ASSERT_TRUE(id);
  ASSERT_TRUE(receiver_->waitForUpdate(*id, [](const Transfer& t) {
    return t.status().bytesTransferred() >= TransferChunk::byteCount;
  }));
  // Cancels through the token instead of the engine's cancel(), and must end in the same error and
  // the same recorded status.
  caller.cancel();
  sender_->gate->release.complete();
  EXPECT_EQ(finish(sending).error, errorText(VeskError::transferCancelled()));
  EXPECT_EQ(sender_->record(*id)->status(), TransferStatus::cancelled());
}

TEST_F(EngineCancel, AMessageThatArrivesWhileNobodyWaitsIsTakenByTheNextWait) {
  make(stalling(), reporting());
  std::future<Result<Transfer>> sending;
  auto id = startStalledSend(sending);
  // The receiver's own verdict is kept back, so the one in the inbox is
  // the one the verdict wait finds.
  sender_->hold();
  // Delivered while the stream is still held, before the sender waits for a verdict. The message
  // has to be kept until then; if it were dropped, this text could not turn up in the result
  // below.
  sender_->engine->deliver(ControlMessage::failed(id, "disk on fire"), receiver_->id());
  sender_->gate->release.complete();
  auto result = finish(sending);
  EXPECT_EQ(result.error, errorText(VeskError::transferFailed("disk on fire")));
  EXPECT_EQ(sender_->record(id)->status(), TransferStatus::failed("disk on fire"));

  // Whatever the receiver makes of the closed stream and reports, the
  // sender's first outcome stands.
  ASSERT_TRUE(receiver_->waitForUpdate(id, [](auto& t) { return t.status().isFinished(); }));
  sender_->release();
  // The list it returns is not used; the call gives the engine a turn after the held messages are
  // let go, before the record is read again.
  runtime_.blockOn(sender_->engine->active());
  EXPECT_EQ(sender_->record(id)->status(), TransferStatus::failed("disk on fire"));
}

TEST_F(EngineCancel, MessagesFromOtherNodesOrAboutUnknownTransfersChangeNothing) {
  make({}, asking());
  auto sending = startSend(sender_->makeFile("note.txt", patternBytes(4000)));
  auto prompt = receiver_->nextPrompt();
  ASSERT_TRUE(prompt);
  const auto id = prompt->offer.transferId;
  // The answer's timer must be asleep before the clock is moved further down, or the advance would
  // have nothing to wake. It is also the one sleeper counted later.
  ASSERT_TRUE(sender_->clock->waitForSleepers(1));
  // A fresh random identity, so its node id belongs to neither device.
  const auto third = NodeIdentity(secureRandomBytes(32)).nodeId();
  const auto unknown = Uuid::random();
  // Lets updates already under way arrive before they are counted, so they are not blamed on the
  // messages below.
  sender_->settle();
  const auto before = sender_->updates->items().size();

  auto& engine = *sender_->engine;
  // The first two messages have the right transfer but the wrong sender; the next three have the
  // right sender but an unknown transfer.
  engine.deliver(ControlMessage::accept(id, 0), third);
  engine.deliver(ControlMessage::decline(id, "declined"), third);
  engine.deliver(ControlMessage::complete(unknown), receiver_->id());
  engine.deliver(ControlMessage::failed(unknown, "x"), receiver_->id());
  engine.deliver(ControlMessage::cancel(unknown), receiver_->id());
  engine.deliver(ControlMessage::ping(3), receiver_->id());
  engine.handleProgress(id, 10, receiver_->id());  // not streaming yet
  engine.handleProgress(unknown, 10, receiver_->id());
  // A stranger cannot withdraw the receiver's prompt either.
  receiver_->engine->deliver(ControlMessage::cancel(id), third);

  EXPECT_TRUE(runtime_.blockOn(receiver_->engine->isAwaitingAnswer(id)));
  EXPECT_EQ(sender_->record(id)->status(), TransferStatus::offered());
  sender_->settle();
  // Counts the updates about all transfers, so one published for the unknown id would show as
  // well.
  EXPECT_EQ(sender_->updates->items().size(), before);
  EXPECT_EQ(sender_->clock->sleeperCount(), 1u) << "still waiting for the answer";

  // Moves the test clock by the whole timeout without real waiting. The send then fails for want
  // of an answer, which shows that the stranger's accept and decline were not taken for one.
  sender_->clock->advance(TransferEngine::decisionTimeout);
  auto result = finish(sending);
  EXPECT_EQ(result.error, errorText(VeskError::transferFailed("peer did not respond")));
  EXPECT_EQ(sender_->record(id)->status(), TransferStatus::failed("peer did not respond"));
}

TEST_F(EngineCancel, ProgressThatGoesBackOrBeyondTheOfferIsDropped) {
  make(stalling(), reporting());
  std::future<Result<Transfer>> sending;
  auto id = startStalledSend(sending);
  sender_->hold();  // the receiver's own reports wait
  const auto size = sender_->record(id)->offer().size;
  const auto third = NodeIdentity(secureRandomBytes(32)).nodeId();
  sender_->settle();
  // The baseline is taken after hold() and settle(), so any further update stems from the calls
  // below.
  const auto before = sender_->updates->items().size();
  const auto start = sender_->record(id)->status().bytesTransferred();

  auto& engine = *sender_->engine;
  // Just one of these six gets through: start + 2000. Size + 1 and the maximum go beyond the
  // offer, the third node is not the peer, start + 1000 from the real peer comes after start +
  // 2000 and so goes back, and -1 is below what was already reported.
  engine.handleProgress(id, size + 1, receiver_->id());
  engine.handleProgress(id, start + 1000, third);
  engine.handleProgress(id, start + 2000, receiver_->id());
  engine.handleProgress(id, start + 1000, receiver_->id());
  engine.handleProgress(id, -1, receiver_->id());
  engine.handleProgress(id, std::numeric_limits<std::int64_t>::max(), receiver_->id());
  sender_->settle();
  auto updates = sender_->updatesOf(id);
  // Exactly one more update also shows that dropped reports are not published again with the old
  // value.
  ASSERT_EQ(sender_->updates->items().size(), before + 1);
  EXPECT_EQ(updates.back().status(), TransferStatus::active(start + 2000));

  // The receiver's real reports and the rest of the bytes now move, and the send still completes,
  // so the reports made up above did it no harm.
  sender_->release();
  sender_->gate->release.complete();
  EXPECT_EQ(finish(sending).error, "");
}

}  // namespace
}  // namespace vesk::test
