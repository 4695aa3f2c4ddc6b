// Sends to contacts that are offline: queued on disk, worked off when the
// contact comes online, given up after the attempt limit.

#include <gmock/gmock.h>

#include "engine/EngineHarness.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;
using Kind = TransferStatus::Kind;

// Sends go from sender_ to receiver_. Tests that need an offline contact leave the two unconnected
// and bring the contact online themselves.
class EngineQueue : public EnginePair {
 protected:
  // A receiver that prompts for every file that is not empty. As long as nobody answers, the
  // sender's wait ends only when a test advances the sender's clock.
  static DeviceOptions asking() {
    DeviceOptions options;
    auto standard = ReceivePolicy::standard();
    options.policy = ReceivePolicy(0, standard.sanityCapBytes, standard.freeSpaceMultiplier);
    return options;
  }

  // The caller chooses the id, so it can follow the transfer through the queue. This blocks until
  // the outcome is known, so a send that has to wait on the manual clock must be launched by the
  // test itself, or nobody is left to advance the clock.
  Result<TransferEngine::SendOutcome> sendOrQueue(const std::filesystem::path& file, Uuid id,
                                                  std::optional<std::string> to = std::nullopt) {
    auto running =
        launch(runtime_, sender_->engine->sendOrQueue(file, to.value_or(receiver_->id()), id));
    return finish(running);
  }
  // Decodes the file itself instead of asking the queue, which shows what was really written.
  std::vector<SendQueue::Entry> onDisk() {
    return SendQueue::decode(readBytes(sender_->queue->fileURL()));
  }
  std::vector<SendQueue::Entry> pending() { return runtime_.blockOn(sender_->queue->pending()); }
  // Takes the list as an argument because waitForCount() calls it while the recorder's lock is
  // held; fetching the items there would lock the same mutex twice. Statuses are compared with
  // their reason, so two failures with different texts are counted apart.
  static std::size_t countIn(const std::vector<Transfer>& all, const Uuid& id,
                             const TransferStatus& status) {
    return std::size_t(std::count_if(all.begin(), all.end(), [&](const Transfer& t) {
      return t.id() == id && t.status() == status;
    }));
  }
  std::size_t countOf(const Uuid& id, const TransferStatus& status) {
    return countIn(sender_->updates->items(), id, status);
  }
  // Waits until the sender has published `status` for the transfer `times` times.
  bool waitForCount(const Uuid& id, const TransferStatus& status, std::size_t times) {
    // Waits for exactly `times`, not for at least that many. If the count has already gone past
    // it, the wait runs to its limit and fails.
    return sender_->updates->waitFor(
        [&](const std::vector<Transfer>& all) { return countIn(all, id, status) == times; });
  }
  // Queues a send whose file is then deleted: the drain removes its entry
  // and marks it failed after every entry before it is done with, so its
  // update says the drain got that far.
  Uuid queueVanishing() {
    // Gives this entry a later time than those queued before it, which puts it behind them in the
    // drain.
    sender_->clock->advance(1s);
    auto file = sender_->makeFile("vanishing", patternBytes(1));
    const auto id = Uuid::random();
    EXPECT_EQ(sendOrQueue(file, id).error, "");
    // Removed only after queueing, since a file that is missing from the start is refused and
    // never gets an entry.
    std::filesystem::remove(file);
    return id;
  }
  bool waitForDrainPast(const Uuid& vanishing) {
    return sender_->waitForStatus(vanishing, TransferStatus::failed("file no longer available"));
  }
  void comeOnline() {
    sender_->connectTo(*receiver_);
    // The harness's dispatcher only records presence and does not pass it on, so the engine has to
    // be told. The connection is made first so that the drain finds an open channel.
    sender_->engine->peerCameOnline(receiver_->id());
  }
};

TEST_F(EngineQueue, ASendToAnOfflineContactIsQueuedAndDeliveredWhenItComesOnline) {
  make({}, {}, true, false);
  auto bytes = patternBytes(70'000, 4);
  auto file = sender_->makeFile("later.txt", bytes);
  const auto id = Uuid::random();
  auto outcome = sendOrQueue(file, id);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.value->kind(), TransferEngine::SendOutcome::Kind::queued);
  const auto& record = outcome.value->transfer();
  EXPECT_EQ(record.id(), id);
  EXPECT_EQ(record.status(), TransferStatus::queued());
  EXPECT_EQ(record.offer().size, 70'000);
  // The size is known while the send is queued, but the hash is still empty.
  EXPECT_EQ(record.offer().hash, "");
  EXPECT_EQ(record.offer().name, "later.txt");
  EXPECT_EQ(record.startedAt(), sender_->clock->wallNow());
  ASSERT_TRUE(sender_->waitForStatus(id, TransferStatus::queued()));
  // Exactly one update, equal to the record that the call returned.
  EXPECT_THAT(sender_->updatesOf(id), ElementsAre(record));
  auto stored = onDisk();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0],
            SendQueue::Entry(id, receiver_->id(), file.string(), sender_->clock->wallNow(), 0));

  // Queued behind the real file. A completed status alone does not say that the entry has left the
  // queue, so the checks for an empty queue wait for this marker.
  const auto marker = queueVanishing();
  comeOnline();
  ASSERT_TRUE(sender_->waitForStatus(id, TransferStatus::completed()));
  ASSERT_TRUE(receiver_->waitForUpdate(id, [](auto& t) { return t.status().isFinished(); }));
  EXPECT_EQ(readBytes(receiver_->inbox() / "later.txt"), bytes);
  ASSERT_TRUE(waitForDrainPast(marker));
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(onDisk().empty());
}

TEST_F(EngineQueue, AQueuedFileThatIsGoneIsGivenUpAndTheOthersGoOn) {
  make({}, {}, true, false);
  std::vector<Uuid> ids;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(sender_->makeFile("f" + std::to_string(i), patternBytes(1000, i)));
    ids.push_back(Uuid::random());
    ASSERT_EQ(sendOrQueue(files.back(), ids.back()).error, "");
    // The three files are queued at 0, 1 and 2 seconds. The clock then stands at 3, and the marker
    // below advances it to 4, so the drain has a definite order.
    sender_->clock->advance(1s);  // queued one after another
  }
  // The middle entry loses its file, so there is one good entry before it and one after it.
  std::filesystem::remove(files[1]);
  const auto marker = queueVanishing();
  comeOnline();
  ASSERT_TRUE(waitForDrainPast(marker));
  EXPECT_EQ(sender_->record(ids[0])->status(), TransferStatus::completed());
  EXPECT_EQ(sender_->record(ids[1])->status(), TransferStatus::failed("file no longer available"));
  EXPECT_TRUE(pending().empty());
  // The receiver can finish after the sender does, so the last file is awaited before the inbox is
  // listed.
  ASSERT_TRUE(receiver_->waitForUpdate(ids[2], [](auto& t) { return t.status().isFinished(); }));
  EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("f0", "f2"));
}

// The contact is connected but never answers. Each round signals once that it is online, lets the
// sender's wait run out and checks that the entry went back with one more attempt. The receiver's
// clock stands still, so its prompts do not lapse and send no answer.
TEST_F(EngineQueue, EachDrainThatFindsThePeerUnresponsiveCountsOneAttemptUntilTheLimit) {
  make({}, asking(), true, false);
  auto file = sender_->makeFile("report.pdf", patternBytes(5000));
  const auto id = Uuid::random();
  ASSERT_EQ(sendOrQueue(file, id).error, "");
  sender_->connectTo(*receiver_);
  for (std::int64_t attempt = 1; attempt <= SendQueue::maxAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    sender_->engine->peerCameOnline(receiver_->id());
    // Nobody answers the prompt: the sender's wait for the answer runs out.
    ASSERT_TRUE(sender_->clock->waitForSleepers(1));
    EXPECT_EQ(sender_->record(id)->status(), TransferStatus::offered());
    sender_->clock->advance(TransferEngine::decisionTimeout);
    if (attempt < SendQueue::maxAttempts) {
      // The first "queued" update came from the send itself, and each failed attempt adds one: two
      // after the first attempt, five after the fourth. The last attempt adds none, because the
      // send is given up.
      ASSERT_TRUE(waitForCount(id, TransferStatus::queued(), std::size_t(attempt) + 1));
      auto entries = pending();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].attempts(), attempt);
    }
  }
  // The text and the count below spell out 5, so they have to change together with
  // SendQueue::maxAttempts.
  ASSERT_TRUE(sender_->waitForStatus(id, TransferStatus::failed("gave up after 5 attempts")));
  EXPECT_TRUE(pending().empty());
  sender_->settle();
  // Each attempt is published as failed before the send is queued again or given up, so the
  // recorder holds one such update for each round.
  EXPECT_EQ(countOf(id, TransferStatus::failed("peer did not respond")), 5u);
}

TEST_F(EngineQueue, TwoSignalsThatTheContactIsOnlineStartOneDrain) {
  make({}, asking(), true, false);
  const auto id = Uuid::random();
  ASSERT_EQ(sendOrQueue(sender_->makeFile("once.txt", patternBytes(100)), id).error, "");
  sender_->connectTo(*receiver_);
  sender_->engine->peerCameOnline(receiver_->id());
  // Arrives while the entry is still waiting for its first answer. A second drain would show up
  // below as another offer, another sleeper, another attempt or another prompt.
  sender_->engine->peerCameOnline(receiver_->id());
  ASSERT_TRUE(receiver_->nextPrompt());
  ASSERT_TRUE(sender_->clock->waitForSleepers(1));
  sender_->clock->advance(TransferEngine::decisionTimeout);
  // One "queued" update from the send and one from its return to the queue after the unanswered
  // attempt.
  ASSERT_TRUE(waitForCount(id, TransferStatus::queued(), 2));
  sender_->settle();
  EXPECT_EQ(countOf(id, TransferStatus::offered()), 1u);
  EXPECT_EQ(sender_->clock->sleeperCount(), 0u) << "no second attempt waits";
  EXPECT_EQ(pending().at(0).attempts(), 1);
  EXPECT_EQ(receiver_->prompts->items().size(), 1u);
}

TEST_F(EngineQueue, RestoringTwicePublishesEachQueuedSendOnce) {
  make({}, {}, true, false);
  auto file = sender_->makeFile("kept.bin", patternBytes(1234));
  // An hour in the past, so that the time of queueing can be told apart from the time of
  // restoring.
  const auto queuedAt = sender_->clock->wallNow() - 1h;
  const SendQueue::Entry present(Uuid::random(), receiver_->id(), file.string(), queuedAt, 2);
  // This file was never made. Restoring still publishes the send as queued, with size 0; a missing
  // file is only given up when the queue is drained.
  const SendQueue::Entry missing(Uuid::random(), receiver_->id(),
                                 (sender_->outbox() / "gone.bin").string(), queuedAt, 0);
  // Entries go straight into the queue, past the engine, so it has no records of them, as after a
  // restart.
  runtime_.blockOn(sender_->queue->enqueue(present));
  runtime_.blockOn(sender_->queue->enqueue(missing));

  runtime_.blockOn(sender_->engine->restoreQueued());
  // The second call finds both records in place and publishes nothing; otherwise there would be
  // four updates below.
  runtime_.blockOn(sender_->engine->restoreQueued());
  sender_->settle();
  auto updates = sender_->updates->items();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].id(), present.id());
  EXPECT_EQ(updates[0].offer().size, 1234);
  EXPECT_EQ(updates[0].offer().name, "kept.bin");
  EXPECT_EQ(updates[0].startedAt(), queuedAt);
  EXPECT_EQ(updates[0].peerNodeId(), receiver_->id());
  EXPECT_EQ(updates[1].id(), missing.id());
  EXPECT_EQ(updates[1].offer().size, 0);
  for (auto& t : updates) EXPECT_EQ(t.status(), TransferStatus::queued());
}

TEST_F(EngineQueue, DroppingAContactsQueueCancelsItsSendsOnly) {
  make({}, {}, true, false);
  // No device has this identity, so sends to it stay queued. It still has to be made a contact, or
  // sendOrQueue() would refuse it.
  auto other = NodeIdentity(secureRandomBytes(32)).nodeId();
  runtime_.blockOn(sender_->contacts->upsert(
      Contact(other, "other", std::nullopt, sender_->clock->wallNow(), std::nullopt)));
  auto file = sender_->makeFile("x", patternBytes(10));
  const auto first = Uuid::random(), second = Uuid::random(), elsewhere = Uuid::random();
  // The same file can be queued several times; the entries are told apart by id and not by path.
  ASSERT_EQ(sendOrQueue(file, first).error, "");
  ASSERT_EQ(sendOrQueue(file, second).error, "");
  ASSERT_EQ(sendOrQueue(file, elsewhere, other).error, "");

  runtime_.blockOn(sender_->engine->dropQueued(receiver_->id()));
  EXPECT_EQ(sender_->record(first)->status(), TransferStatus::cancelled());
  EXPECT_EQ(sender_->record(second)->status(), TransferStatus::cancelled());
  EXPECT_EQ(sender_->record(elsewhere)->status(), TransferStatus::queued());
  auto left = pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id(), elsewhere);

  // Updates from the first drop must be counted in the baseline, or they would be taken for an
  // effect of the second drop.
  sender_->settle();
  const auto before = sender_->updates->items().size();
  // A peer with nothing queued: the call succeeds and publishes no update.
  runtime_.blockOn(sender_->engine->dropQueued(NodeIdentity(secureRandomBytes(32)).nodeId()));
  sender_->settle();
  EXPECT_EQ(sender_->updates->items().size(), before);

  // A single queued send is cancelled the same way, without a message.
  runtime_.blockOn(sender_->engine->cancel(elsewhere));
  EXPECT_EQ(sender_->record(elsewhere)->status(), TransferStatus::cancelled());
  EXPECT_TRUE(pending().empty());
}

TEST_F(EngineQueue, WhatCannotBeSentIsRefusedAndNothingIsQueued) {
  DeviceOptions tiny;
  // A cap of 10 bytes makes the receiver refuse the 100-byte file below with "too_large".
  tiny.policy = ReceivePolicy(25'000'000, 10, 1.1);
  make({}, tiny);
  std::filesystem::create_directories(sender_->outbox() / "Holiday");
  auto stranger = NodeIdentity(secureRandomBytes(32)).nodeId();
  struct Case {
    const char* what;
    std::filesystem::path file;
    std::string to;
    std::string error;
  };
  // Readable and not a folder, so in the two rows that use it the error can only come from the
  // choice of peer or from the recipient's refusal.
  const auto big = sender_->makeFile("big.iso", patternBytes(100));
  // The devices are connected, so the last row really reaches the receiver, while the others fail
  // before an offer is made. With a trailing slash the last path component is empty, yet the
  // message must still name the folder.
  for (const auto& c : {
           Case{
               "a folder", sender_->outbox() / "Holiday", receiver_->id(),
               errorText(VeskError::transferFailed("Holiday is a folder; only files can be sent"))},
           Case{
               "a folder named with a slash", sender_->outbox() / "Holiday/", receiver_->id(),
               errorText(VeskError::transferFailed("Holiday is a folder; only files can be sent"))},
           Case{"a missing file", sender_->outbox() / "nope.txt", receiver_->id(),
                errorText(VeskError::transferFailed("cannot read nope.txt"))},
           Case{"not a contact", big, stranger, errorText(VeskError::notPaired(stranger))},
           Case{"declined by the recipient", big, receiver_->id(),
                errorText(VeskError::transferFailed("declined: too_large"))},
       }) {
    EXPECT_EQ(sendOrQueue(c.file, Uuid::random(), c.to).error, c.error) << c.what;
  }
  // A refusal is final: unlike silence from the peer, it does not put the send in the queue.
  EXPECT_TRUE(pending().empty());
  auto records = runtime_.blockOn(sender_->engine->active());
  ASSERT_EQ(records.size(), 1u);  // only the declined offer made one
  EXPECT_EQ(records[0].status(), TransferStatus::declined("too_large"));
}

TEST_F(EngineQueue, ADirectAttemptThatGetsNoAnswerIsQueued) {
  make({}, asking());
  const auto id = Uuid::random();
  // Launched here and not through the fixture's sendOrQueue(), which would block before the clock
  // could be advanced.
  auto running =
      launch(runtime_, sender_->engine->sendOrQueue(sender_->makeFile("q.txt", patternBytes(64)),
                                                    receiver_->id(), id));
  ASSERT_TRUE(sender_->clock->waitForSleepers(1));
  sender_->clock->advance(TransferEngine::decisionTimeout);
  auto outcome = finish(running);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.value->kind(), TransferEngine::SendOutcome::Kind::queued);
  EXPECT_EQ(sender_->record(id)->status(), TransferStatus::queued());
  ASSERT_EQ(pending().size(), 1u);
  // The direct attempt is not counted, so the entry still has all its attempts for later drains.
  EXPECT_EQ(pending()[0].attempts(), 0);
}

// The standard policy accepts 64 bytes without a prompt, so nothing waits on the clock. "Sent"
// here means that the transfer has completed, not merely that it was offered.
TEST_F(EngineQueue, ADirectSendToAConnectedContactIsSent) {
  make();
  const auto id = Uuid::random();
  auto outcome = sendOrQueue(sender_->makeFile("now.txt", patternBytes(64)), id);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.value->kind(), TransferEngine::SendOutcome::Kind::sent);
  EXPECT_EQ(outcome.value->transfer().id(), id);
  EXPECT_EQ(outcome.value->transfer().status(), TransferStatus::completed());
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace vesk::test
