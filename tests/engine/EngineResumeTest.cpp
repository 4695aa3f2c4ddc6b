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

}  // namespace
}  // namespace vesk::test
