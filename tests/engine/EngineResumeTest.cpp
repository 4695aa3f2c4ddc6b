// The same content offered again: a second offer takes over from a running
// receive, and a resend after the sender went away resumes from the bytes
// already held.

#include <gmock/gmock.h>

#include <VeskKit/TransferChunk.hpp>

#include "engine/EngineHarness.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;

class EngineResume : public EnginePair {
 protected:
  // A large file written a mebibyte at a time, and its SHA-256.
  static std::string writeLargeFile(const std::filesystem::path& path, std::int64_t mebibytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Sha256 hash;
    for (std::int64_t i = 0; i < mebibytes; ++i) {
      auto block = patternBytes(std::size_t(TransferChunk::byteCount), std::uint32_t(i));
      hash.update(block);
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
    return hash.finalizeHex();
  }
  static std::string hashOfFile(const std::filesystem::path& path) {
    Sha256 hash;
    StreamTransport::hashPrefix(path, std::int64_t(std::filesystem::file_size(path)), hash, {});
    return hash.finalizeHex();
  }

  // The receiver's first report of held bytes after the record was made.
  static std::int64_t firstReport(const std::vector<Transfer>& updates) {
    EXPECT_GE(updates.size(), 2u);
    EXPECT_EQ(updates.at(0).status(), TransferStatus::active(0));
    return updates.at(1).status().bytesTransferred();
  }
};

TEST_F(EngineResume, ASecondOfferOfContentBeingReceivedTakesOverAndResumes) {
  DeviceOptions sending;
  sending.gatedStreams = 1;  // only the first send stalls
  sending.gateAfter = 2 * TransferChunk::byteCount;
  DeviceOptions receiving;
  receiving.progressStep = TransferChunk::progressInterval;
  make(sending, receiving);
  auto bytes = patternBytes(6 << 20, 21);
  auto file = sender_->makeFile("album.zip", bytes);

  auto first = startSend(file);
  auto firstId = offeredId();
  ASSERT_TRUE(firstId);
  ASSERT_TRUE(receiver_->waitForUpdate(*firstId, [&](const Transfer& t) {
    return t.status().bytesTransferred() >= std::int64_t(sending.gateAfter);
  }));

  auto second = startSend(file);
  auto result = finish(second);
  ASSERT_EQ(result.error, "");
  const auto secondId = result.value->id();
  ASSERT_TRUE(receiver_->waitForUpdate(secondId, [](auto& t) { return t.status().isFinished(); }));
  // The first receive was cancelled and ended before the second began.
  EXPECT_EQ(receiver_->record(*firstId)->status(), TransferStatus::cancelled());
  receiver_->settle();
  EXPECT_GE(firstReport(receiver_->updatesOf(secondId)), std::int64_t(sending.gateAfter));
  EXPECT_EQ(receiver_->record(secondId)->status(),
            TransferStatus::completed(receiver_->inbox() / "album.zip"));
  EXPECT_EQ(readBytes(receiver_->inbox() / "album.zip"), bytes);
  EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("album.zip"));

  // The first sender learns of it when it goes on.
  sender_->gate->release.complete();
  EXPECT_NE(finish(first).error, "");
  EXPECT_NE(sender_->record(*firstId)->status().kind(), TransferStatus::Kind::completed);
}

TEST_F(EngineResume, AResendAfterTheSenderStoppedHalfWayResumesFromThePartialFile) {
  constexpr std::int64_t mib = 1024 * 1024;
  constexpr std::int64_t size = 200 * mib;
  const auto secret = secureRandomBytes(32);
  DeviceOptions sending;
  sending.secret = secret;
  sending.gatedStreams = 1;
  sending.gateAfter = std::size_t(100 * mib);
  DeviceOptions receiving;
  // Accepted without asking; a report at every read, so that the receiver
  // tells when it holds all the sender could send.
  receiving.progressStep = TransferChunk::progressInterval;
  receiving.policy.defaultAutoAcceptBytes = size;
  make(sending, receiving);
  auto file = sender_->outbox() / "disk.img";
  const auto hash = writeLargeFile(file, size / mib);

  auto first = startSend(file);
  auto firstId = offeredId();
  ASSERT_TRUE(firstId);
  ASSERT_TRUE(receiver_->waitForUpdate(
      *firstId, [](const Transfer& t) { return t.status().bytesTransferred() >= 100 * mib; }));
  // The sending device goes away half way.
  sender_->shutDownNode();
  sender_->gate->release.complete();
  EXPECT_NE(finish(first).error, "");
  ASSERT_TRUE(receiver_->waitForUpdate(*firstId, [](auto& t) { return t.status().isFinished(); }));
  EXPECT_EQ(receiver_->record(*firstId)->status().kind(), TransferStatus::Kind::failed);

  // It comes back with the same identity and sends the file again.
  DeviceOptions back;
  back.secret = secret;
  auto again = std::make_unique<Device>(runtime_, dir_.path() / "sender-again", "sender", back);
  again->start();
  again->pairWith(*receiver_);
  again->connectTo(*receiver_);
  auto resent = launch(runtime_, again->engine->send(file, receiver_->id()));
  auto result = finish(resent);
  ASSERT_EQ(result.error, "");
  const auto id = result.value->id();
  ASSERT_TRUE(receiver_->waitForUpdate(id, [](auto& t) { return t.status().isFinished(); }));
  receiver_->settle();
  EXPECT_GE(firstReport(receiver_->updatesOf(id)), 90 * mib);
  EXPECT_EQ(receiver_->record(id)->status(),
            TransferStatus::completed(receiver_->inbox() / "disk.img"));
  EXPECT_EQ(result.value->offer().hash, hash);
  EXPECT_EQ(hashOfFile(receiver_->inbox() / "disk.img"), hash);
  EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("disk.img"));
  again->stop();
}

TEST_F(EngineResume, ASendThatLostItsStreamIsTriedAgainWhileConnectedAndResumes) {
  constexpr std::size_t held = 2 * TransferChunk::byteCount;
  struct Case {
    const char* what;
    Loss loss;
    bool asking;
  };
  for (const auto& c : {
           // The receiver's attempt goes on until the same id is offered again.
           Case{"the receiver still waits on the lost attempt", Loss::silent, false},
           // Its verdict on the lost attempt is no answer to the next offer.
           Case{"the receiver's attempt failed first", Loss::reset, false},
           // The user who took the file is not asked again for the retry.
           Case{"the receiver's user accepted the first offer", Loss::reset, true},
       }) {
    SCOPED_TRACE(c.what);
    startOver();
    DeviceOptions sending;
    sending.gatedStreams = 1;
    sending.gateAfter = held;
    DeviceOptions receiving;
    receiving.progressStep = TransferChunk::progressInterval;
    if (c.asking) receiving.policy.defaultAutoAcceptBytes = 0;
    make(sending, receiving);
    auto bytes = patternBytes(6 << 20, 23);
    auto file = sender_->makeFile("movie.mkv", bytes);
    const auto id = Uuid::random();
    if (c.loss == Loss::silent) sender_->gate->lose->store(c.loss);

    auto sent = launch(runtime_, sender_->engine->sendOrQueue(file, receiver_->id(), id));
    if (c.asking) {
      ASSERT_TRUE(receiver_->nextPrompt());
      runtime_.blockOn(receiver_->engine->respond(id, true));
    }
    ASSERT_TRUE(receiver_->waitForUpdate(id, [&](const Transfer& t) {
      return t.status().bytesTransferred() >= std::int64_t(held);
    }));
    // The receiver's verdict on the lost attempt reaches the sender only
    // after its answer to the next offer has been sent: the two come in
    // that order, and the verdict must not be taken for the answer.
    if (c.loss == Loss::reset) sender_->hold();
    sender_->gate->lose->store(c.loss);
    sender_->gate->release.complete();
    auto outcome = finish(sent);
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.value->kind(), TransferEngine::SendOutcome::Kind::queued);
    if (c.loss == Loss::reset) {
      ASSERT_TRUE(receiver_->waitForUpdate(
          id, [](const Transfer& t) { return t.status().kind() == TransferStatus::Kind::failed; }));
    } else {
      EXPECT_FALSE(receiver_->record(id)->status().isFinished());
    }

    // The contact never went offline: no coming online drains the queue,
    // the retry does, and not before its time.
    ASSERT_TRUE(sender_->clock->waitForSleepers(1));
    sender_->clock->advance(TransferEngine::retryDelay - 1ms);
    sender_->settle();
    EXPECT_EQ(sender_->clock->sleeperCount(), 1u);
    EXPECT_EQ(sender_->record(id)->status(), TransferStatus::queued());
    sender_->clock->advance(1ms);
    if (c.loss == Loss::reset) {
      // The second attempt has started on the receiver: its answer is out.
      ASSERT_TRUE(receiver_->updates->waitFor([&](const std::vector<Transfer>& all) {
        auto failed = std::find_if(all.begin(), all.end(), [&](const Transfer& t) {
          return t.id() == id && t.status().kind() == TransferStatus::Kind::failed;
        });
        return std::any_of(failed, all.end(), [&](const Transfer& t) {
          return t.id() == id && t.status() == TransferStatus::active(0);
        });
      }));
      sender_->release();
    }

    ASSERT_TRUE(sender_->waitForStatus(id, TransferStatus::completed()));
    ASSERT_TRUE(receiver_->waitForUpdate(id, [](const Transfer& t) {
      return t.status().kind() == TransferStatus::Kind::completed;
    }));
    receiver_->settle();
    EXPECT_EQ(receiver_->record(id)->status(),
              TransferStatus::completed(receiver_->inbox() / "movie.mkv"));
    EXPECT_EQ(readBytes(receiver_->inbox() / "movie.mkv"), bytes);
    EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("movie.mkv"));
    // The second attempt began from what the first left.
    auto updates = receiver_->updatesOf(id);
    auto again = std::find_if(updates.rbegin(), updates.rend(), [](const Transfer& t) {
      return t.status() == TransferStatus::active(0);
    });
    ASSERT_NE(again, updates.rend());
    ASSERT_NE(again, updates.rbegin());
    EXPECT_GE((again - 1)->status().bytesTransferred(), std::int64_t(held));
    // Nothing of the lost attempt came after the outcome.
    EXPECT_EQ(updates.back().status().kind(), TransferStatus::Kind::completed);
    sender_->settle();
    EXPECT_EQ(sender_->updatesOf(id).back().status(), TransferStatus::completed());
    EXPECT_EQ(receiver_->prompts->items().size(), c.asking ? 1u : 0u);
  }
}

TEST_F(EngineResume, ARetryOfAFileThatArrivedWhileItsVerdictWasLostIsNotTakenTwice) {
  DeviceOptions sending;
  sending.gatedStreams = 1;
  sending.gateAfter = 2 * TransferChunk::byteCount;
  make(sending);
  auto bytes = patternBytes(3 << 20, 29);
  auto file = sender_->makeFile("scan.pdf", bytes);
  const auto id = Uuid::random();

  auto sent = launch(runtime_, sender_->engine->sendOrQueue(file, receiver_->id(), id));
  auto reaching = launch(runtime_, sender_->gate->reached.wait());
  ASSERT_EQ(finish(reaching).error, "");
  // The receiver's verdict does not reach the sender in time.
  sender_->hold();
  sender_->gate->release.complete();
  ASSERT_TRUE(receiver_->waitForUpdate(
      id, [](const Transfer& t) { return t.status().kind() == TransferStatus::Kind::completed; }));
  ASSERT_TRUE(sender_->clock->waitForSleepers(1));
  sender_->clock->advance(TransferEngine::verdictTimeout);
  auto outcome = finish(sent);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.value->kind(), TransferEngine::SendOutcome::Kind::queued);

  sender_->release();
  sender_->engine->peerCameOnline(receiver_->id());
  ASSERT_TRUE(sender_->waitForStatus(id, TransferStatus::completed()));
  receiver_->settle();
  EXPECT_THAT(namesIn(receiver_->inbox()), ElementsAre("scan.pdf"));
  EXPECT_EQ(readBytes(receiver_->inbox() / "scan.pdf"), bytes);
  EXPECT_EQ(receiver_->updatesOf(id).back().status(),
            TransferStatus::completed(receiver_->inbox() / "scan.pdf"));
}

}  // namespace
}  // namespace vesk::test
