// What the host sees of a transfer on each side, the checks before an offer
// is made, and the system activity held while bytes move.

#include <gmock/gmock.h>

#include <VeskKit/TransferChunk.hpp>

#include "engine/EngineHarness.hpp"

namespace vesk::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

class EngineSend : public EnginePair {};

// The byte counts of a run of active updates, checking that they never go
// back and end at `size`.
void expectGrowingCounts(const std::vector<Transfer>& actives, std::int64_t size) {
  // An empty run skips the loop and leaves `last` at 0, so it fails the end check for a size above
  // zero. The `ASSERT_EQ` below returns from this helper only; the calling test records the
  // failure and goes on.
  std::int64_t last = 0;
  std::set<std::int64_t> distinct;
  for (const auto& t : actives) {
    ASSERT_EQ(t.status().kind(), TransferStatus::Kind::active) << t.status().description();
    EXPECT_GE(t.status().bytesTransferred(), last);
    last = t.status().bytesTransferred();
    // Equal counts in a row are allowed, and the set folds them into one. Three distinct values
    // therefore mean that at least one report fell between the lowest count and the full size.
    distinct.insert(last);
  }
  EXPECT_EQ(last, size);
  EXPECT_GE(distinct.size(), 3u) << "counts should grow while the file moves";
}

TEST_F(EngineSend, EveryUpdateOfAnAutomaticallyAcceptedTransferInOrderOnBothSides) {
  DeviceOptions receiving;
  receiving.progressStep = TransferChunk::progressInterval;  // a report at every read
  make({}, receiving);
  // 5 MiB plus 17 bytes is 5242897, not a whole number of mebibytes, so the last count is right
  // only if the short tail is counted too.
  const std::int64_t size = 5 * 1024 * 1024 + 17;
  auto file = sender_->makeFile("film.mov", patternBytes(std::size_t(size), 5));
  auto result = launch(runtime_, sender_->engine->send(file, receiver_->id()));
  auto sent = finish(result);
  ASSERT_EQ(sent.error, "");
  const auto id = sent.value->id();
  ASSERT_TRUE(receiver_->waitForUpdate(id, [](auto& t) { return t.status().isFinished(); }));

  // Both sides settle before their updates are copied, since the counts compared at the end of the
  // test would be off if an update arrived between the two reads.
  sender_->settle();
  receiver_->settle();
  auto outgoing = sender_->updatesOf(id);
  ASSERT_GE(outgoing.size(), 4u);
  EXPECT_EQ(outgoing.front().status(), TransferStatus::offered());
  EXPECT_EQ(outgoing.front().direction(), TransferDirection::sending);
  EXPECT_EQ(outgoing.front().offer().size, size);
  EXPECT_EQ(outgoing[1].status(), TransferStatus::active(0));
  // Leaves out the offer at the front and the completion at the back; what remains starts at
  // `active(0)`. The check for at least four updates above keeps these iterators and `outgoing[1]`
  // in range.
  expectGrowingCounts({outgoing.begin() + 1, outgoing.end() - 1}, size);
  EXPECT_EQ(outgoing.back().status(), TransferStatus::completed());
  EXPECT_EQ(outgoing.back(), *sent.value);

  auto incoming = receiver_->updatesOf(id);
  ASSERT_GE(incoming.size(), 4u);
  EXPECT_EQ(incoming.front().status(), TransferStatus::active(0));
  EXPECT_EQ(incoming.front().direction(), TransferDirection::receiving);
  EXPECT_EQ(incoming.front().peerNodeId(), sender_->id());
  // The receiver's run starts at its very first update: the file is accepted without asking, so
  // its record opens as `active(0)` with no offered state before it.
  expectGrowingCounts({incoming.begin(), incoming.end() - 1}, size);
  EXPECT_EQ(incoming.back().status(), TransferStatus::completed(receiver_->inbox() / "film.mov"));
  // Nothing but those updates, and the engine's list agrees.
  EXPECT_EQ(sender_->updates->items().size(), outgoing.size());
  EXPECT_EQ(receiver_->updates->items().size(), incoming.size());
  EXPECT_EQ(receiver_->record(id), incoming.back());
}

TEST_F(EngineSend, NoRecordUntilThePeerIsAPairedContactWithAChannel) {
  make();
  auto file = sender_->makeFile("a.txt", patternBytes(10));
  auto stranger = NodeIdentity(secureRandomBytes(32)).nodeId();
  auto absent = NodeIdentity(secureRandomBytes(32)).nodeId();
  // `absent` is stored as a contact but no device runs under that identity, so the send gets past
  // the contact check and fails for want of a channel. `stranger` is never stored and fails
  // earlier.
  runtime_.blockOn(sender_->contacts->upsert(
      Contact(absent, "absent", std::nullopt, sender_->clock->wallNow(), std::nullopt)));
  struct Case {
    const char* what;
    std::string to;
    std::filesystem::path file;
    std::string error;
  };
  for (const auto& c : {
           Case{"not a contact", stranger, file, errorText(VeskError::notPaired(stranger))},
           Case{"no channel", absent, file, errorText(VeskError::offline(absent))},
           Case{"no file", receiver_->id(), sender_->outbox() / "gone.txt",
                "transferFailed(reason: \"cannot read gone.txt: "},
       }) {
    auto sending = launch(runtime_, sender_->engine->send(c.file, c.to));
    auto result = finish(sending);
    // Only the start is compared, because the text expected for the missing file stops where the
    // reason for the failed read begins.
    EXPECT_THAT(result.error, ::testing::StartsWith(c.error)) << c.what;
  }
  // The refused sends must leave no trace: neither a transfer in the engine's list nor an update
  // to the host.
  EXPECT_TRUE(runtime_.blockOn(sender_->engine->active()).empty());
  sender_->settle();
  EXPECT_TRUE(sender_->updates->items().empty());
}

TEST_F(EngineSend, TransfersAtOnceShareOneSystemActivity) {
  DeviceOptions sending;
  // Both streams are gated, and each 3 MiB file is larger than the gate's limit, so neither send
  // can finish before the release. That makes the overlap certain rather than a matter of timing.
  sending.gatedStreams = 2;
  sending.gateAfter = TransferChunk::byteCount;
  make(sending);
  auto first = startSend(sender_->makeFile("one.bin", patternBytes(3 << 20, 1)));
  auto second = startSend(sender_->makeFile("two.bin", patternBytes(3 << 20, 2)));
  // Both stream, each held after its first chunk.
  ASSERT_TRUE(sender_->updates->waitFor([](const std::vector<Transfer>& all) {
    // A transfer reports active many times, so ids are collected in a set; a plain count could
    // reach two with one transfer alone.
    std::set<Uuid> streaming;
    for (auto& t : all)
      if (t.status().kind() == TransferStatus::Kind::active) streaming.insert(t.id());
    return streaming.size() == 2;
  }));
  // One begun for two running sends shows that the second joined the activity the first had
  // started.
  EXPECT_EQ(sender_->activity->begun(), 1);
  EXPECT_EQ(sender_->activity->held(), 1);

  sender_->gate->release.complete();
  EXPECT_EQ(finish(first).error, "");
  EXPECT_EQ(finish(second).error, "");
  // Still one: the activity was not ended and begun anew when one send finished before the other.
  EXPECT_EQ(sender_->activity->begun(), 1);
  EXPECT_EQ(sender_->activity->held(), 0);
  ASSERT_TRUE(receiver_->updates->waitFor([](const std::vector<Transfer>& all) {
    return std::count_if(all.begin(), all.end(), [](auto& t) {
             return t.status().kind() == TransferStatus::Kind::completed;
           }) == 2;
  }));
  // A receive job ends its activity in the same engine step as its last
  // update, so any later engine operation runs after it.
  runtime_.blockOn(receiver_->engine->active());
  EXPECT_EQ(receiver_->activity->held(), 0);
  // The receives are not gated on this side and may or may not overlap, so the number begun is not
  // fixed; only the balance of zero held is.
  EXPECT_GE(receiver_->activity->begun(), 1);
  EXPECT_THAT(sender_->activity->reasons(), Each(std::string("Vesk file transfer")));
  EXPECT_THAT(receiver_->activity->reasons(), Each(std::string("Vesk file transfer")));
}

}  // namespace
}  // namespace vesk::test
