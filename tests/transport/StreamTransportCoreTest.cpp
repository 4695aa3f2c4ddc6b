// The transport over in-memory streams: every path of send and receive,
// including senders and receivers that misbehave on purpose.

#include <gmock/gmock.h>
#include <sys/resource.h>

#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/ManualClock.hpp>
#include <VeskKit/TransferChunk.hpp>
#include <csignal>

#include "MemoryStreams.hpp"
#include "TransportHarness.hpp"
#include "support/FaultyFileManager.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the transport against an in-memory network, with one StreamTransport playing both the
// sending and the receiving side. A test makes a file in the outbox, turns it into an offer with
// offerFor, and hands it to transfer or rawTransfer, which start a receive and let its accept
// callback launch the sender at the accepted offset. What went over the wire is then read from the
// network's links, and what reached the disk from the destination directory.
class StreamTransportCore : public TempDirs {
 protected:
  std::shared_ptr<MemoryTransferStreams> network_ = std::make_shared<MemoryTransferStreams>();
  std::shared_ptr<FaultyFileManager> files_ = std::make_shared<FaultyFileManager>();
  Runtime runtime_{4};
  // Has to stay below the three members it is built from: members are initialised in the order of
  // their declaration, and the pools belong to runtime_.
  StreamTransport transport_{network_, FilenameSanitizer(), nullptr, files_, runtime_.pools()};

  std::string senderId() const { return network_->senderId().toString(); }
  std::string receiverId() const { return network_->receiverId().toString(); }

  TransferOffer offerFor(const fs::path& file) {
    return runtime_.blockOn(transport_.prepare(file));
  }

  // Takes the name from the transport itself, so a test can plant a partial file before a receive,
  // or look at what one left behind, without repeating the naming rule.
  fs::path partialPath(const TransferOffer& offer) {
    return destination_ / transport_.partialFileName(offer);
  }

  // Waits until the receive's waiter is registered before the sender
  // connects, as the control round trip of a real acceptance does.
  std::function<asio::awaitable<void>(Uuid)> afterWaiter() {
    auto network = network_;
    return [network](Uuid id) -> asio::awaitable<void> { co_await network->waitForWaiter(id); };
  }

  // A receive beside the transport's own send of `file` from `sendFrom`
  // (the accepted offset when absent), with `sendOffer` on the sending side.
  TransferRun transfer(const TransferOffer& offer, const fs::path& file,
                       std::optional<std::int64_t> sendFrom = std::nullopt,
                       std::optional<TransferOffer> sendOffer = std::nullopt) {
    auto sent = sendOffer.value_or(offer);
    // The callback gets the offset that the receive accepted and starts the send there, unless
    // sendFrom overrides it to play a sender that ignores the agreement. It hands back a future,
    // so that an error of the send ends up in the TransferRun beside that of the receive.
    return runReceive(
        runtime_, transport_, offer, senderId(), destination_,
        [&, sent, sendFrom](std::int64_t accepted, auto verdict, auto progress) {
          return asio::co_spawn(runtime_.executor(),
                                transport_.send(sent, file, receiverId(),
                                                sendFrom.value_or(accepted), verdict, progress),
                                asio::use_future);
        },
        afterWaiter());
  }

  // A receive beside a hand-written sender: it opens the stream with header
  // offset `offset`, writes `chunks` one after another and finishes.
  TransferRun rawTransfer(const TransferOffer& offer, std::optional<std::int64_t> offset,
                          std::vector<Bytes> chunks) {
    auto network = network_;
    return runReceive(
        runtime_, transport_, offer, senderId(), destination_,
        [&, network, offset, chunks](std::int64_t accepted, auto, auto) {
          auto id = offer.transferId;
          auto to = receiverId();
          auto body = [network, id, to, offset, accepted, chunks]() -> asio::awaitable<void> {
            // The header offset is what the sender claims to resume from. Passing 5 while 0 was
            // accepted produces the disagreement that a receive has to reject.
            auto channel = co_await network->openTransfer(to, {id, offset.value_or(accepted)});
            for (auto& chunk : chunks) co_await channel->write(chunk);
            // An orderly end of the stream. Without it the receiver would see a broken connection
            // instead of a stream that ended too early, and the two give different errors.
            co_await channel->finish();
          };
          return asio::co_spawn(runtime_.executor(), body(), asio::use_future);
        },
        afterWaiter());
  }
};

TEST_F(StreamTransportCore, PrepareDescribesTheFileWithItsHash) {
  struct Case {
    std::size_t size;
  };
  for (auto c : {Case{0}, Case{1}, Case{std::size_t(TransferChunk::byteCount)},
                 Case{std::size_t(TransferChunk::byteCount) * 2 + 17}}) {
    auto bytes = patternBytes(c.size);
    auto file = makeFile("data " + std::to_string(c.size) + ".bin", bytes);
    auto offer = offerFor(file);
    EXPECT_EQ(offer.name, file.filename().string());
    EXPECT_EQ(offer.size, std::int64_t(c.size));
    EXPECT_EQ(offer.hash, hashOf(bytes));
    EXPECT_FALSE(offer.mime.has_value());
    // Preparing the same file again gives another id. Waiters are looked up by this id, so a
    // repeated one could match a stream to the wrong receive.
    EXPECT_NE(offer.transferId, offerFor(file).transferId) << "every offer has a fresh id";
  }
  EXPECT_EQ(offerFor(makeFile("empty", {})).hash,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Linux file names are bytes; a name that is not UTF-8 must still be sent
// (the receiver names the file itself), not fail to encode once the whole
// file has been hashed.
TEST_F(StreamTransportCore, ANameThatIsNotUtf8IsOfferedWithReplacementCharacters) {
  const auto bytes = patternBytes(100);
  auto offer = offerFor(makeFile("caf\xE9 \xFF.txt", bytes));
  // Each of the two invalid bytes, E9 and FF, turns into one U+FFFD, which is EF BF BD in UTF-8;
  // the space and the extension around them survive.
  EXPECT_EQ(offer.name, "caf\xEF\xBF\xBD \xEF\xBF\xBD.txt");
  EXPECT_EQ(offer.hash, hashOf(bytes));
  EXPECT_NO_THROW(FrameCodec().encode(ControlMessage::offer(offer)));
  EXPECT_EQ(offerFor(makeFile("Zo\xC3\xAB.txt", bytes)).name, "Zo\xC3\xAB.txt")
      << "valid UTF-8 is kept as it is";
}

TEST_F(StreamTransportCore, PrepareFailures) {
  EXPECT_THAT(failureOf(runtime_, transport_.prepare(source_ / "missing.txt")),
              HasSubstr("No such file or directory"));
  EXPECT_EQ(failureOf(runtime_, transport_.prepare(source_)),
            errorText(VeskError::transferFailed("cannot read size of outbox")))
      << "a directory has no size to send";
}

TEST_F(StreamTransportCore, HashingAPrefixReadsOnlyThatPrefixAndFailsOnAShortFile) {
  auto bytes = patternBytes(3000);
  auto file = makeFile("f", bytes);
  Sha256 state;
  // Feeds the first 1000 bytes into state without finalizing it, so the caller can go on adding
  // bytes to the same hash.
  StreamTransport::hashPrefix(file, 1000, state, {});
  EXPECT_EQ(state.finalizeHex(), hashOf(ByteView(bytes).first(1000)));

  Sha256 nothing;
  // A prefix of length zero succeeds even though the file does not exist, and leaves the hash as
  // that of empty input.
  StreamTransport::hashPrefix(source_ / "missing", 0, nothing, {});
  EXPECT_EQ(nothing.finalizeHex(), hashOf({}));

  Sha256 tooShort;
  try {
    // One byte beyond the 3000 there are: a short file is an error and must not yield the hash of
    // what could be read.
    StreamTransport::hashPrefix(file, 3001, tooShort, {});
    ADD_FAILURE();
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::transferFailed("file shorter than expected"));
  }

  CancellationSource source;
  source.cancel();
  Sha256 cancelled;
  EXPECT_THROW(StreamTransport::hashPrefix(file, 10, cancelled, source.token()), CancellationError);
}

TEST_F(StreamTransportCore, DeliversFilesOfEverySizeUnderTheirNameAndLeavesNoPartial) {
  for (std::size_t size : {std::size_t(0), std::size_t(20), std::size_t(65536),
                           std::size_t(TransferChunk::byteCount) * 3 + 123}) {
    auto bytes = patternBytes(size, std::uint32_t(size));
    auto name = "file-" + std::to_string(size) + ".bin";
    auto file = makeFile(name, bytes);
    auto offer = offerFor(file);
    auto run = transfer(offer, file);
    ASSERT_EQ(failureText(run.receiveError), "") << size;
    ASSERT_EQ(failureText(run.sendError), "") << size;
    // The receive returns a resolved path, so the expected one goes through canonical too; the two
    // would differ where the temporary directory is reached by a symbolic link.
    EXPECT_EQ(*run.received, fs::canonical(destination_) / name);
    EXPECT_EQ(readBytes(*run.received), bytes);
    EXPECT_FALSE(fs::exists(partialPath(offer)));
    EXPECT_EQ(run.accepted, 0);
    EXPECT_THAT(run.sendProgress, ElementsAre(0));
    // Start and end; the clock did not move a second in between.
    ASSERT_GE(run.receiveProgress.size(), 2u);
    EXPECT_EQ(run.receiveProgress.front(), 0);
    EXPECT_EQ(run.receiveProgress.back(), std::int64_t(size));
    EXPECT_EQ(network_->lastPeer(), receiverId());
    EXPECT_EQ(network_->lastExpectedFrom(), senderId());
  }
}

TEST_F(StreamTransportCore, AReceivedNameThatIsTakenGetsANumberedName) {
  auto bytes = patternBytes(100);
  auto file = makeFile("photo.jpg", bytes);
  fs::create_directories(destination_);
  writeBytes(destination_ / "photo.jpg", asBytes("older photo"));
  auto run = transfer(offerFor(file), file);
  ASSERT_EQ(failureText(run.receiveError), "");
  EXPECT_EQ(run.received->filename(), "photo (1).jpg");
  EXPECT_EQ(readBytes(destination_ / "photo.jpg"),
            Bytes(asBytes("older photo").begin(), asBytes("older photo").end()));
}

TEST_F(StreamTransportCore, SendRefusesAResumeOffsetOutsideTheFileWithoutOpeningAStream) {
  auto file = makeFile("f", patternBytes(20));
  auto offer = offerFor(file);
  // Just below zero, one past the end of the 20 bytes, and a value far too large for any real
  // file. An offset equal to the size stays legal, as a receiver may already hold every byte.
  for (std::int64_t offset : {std::int64_t(-1), std::int64_t(21), std::int64_t(1) << 62}) {
    ProgressLog progress;
    EXPECT_EQ(
        failureOf(runtime_, transport_.send(
                                offer, file, receiverId(), offset,
                                []() -> asio::awaitable<void> { co_return; }, progress.reporter())),
        errorText(VeskError::transferFailed("resume offset out of range")))
        << offset;
    EXPECT_TRUE(progress.values().empty());
  }
  // The range is checked before anything is opened, so the receiver does not see a stream that
  // could not be served.
  EXPECT_EQ(network_->opens(), 0u);
}

TEST_F(StreamTransportCore, SendPassesOnTheFailuresOfOpeningAndOfTheVerdict) {
  auto file = makeFile("f", patternBytes(20));
  auto offer = offerFor(file);
  network_->failNextOpen(std::make_exception_ptr(VeskError::offline(receiverId())));
  EXPECT_EQ(failureOf(runtime_,
                      transport_.send(
                          offer, file, receiverId(), 0,
                          []() -> asio::awaitable<void> { co_return; }, ProgressLog().reporter())),
            errorText(VeskError::offline(receiverId())));

  auto run = runReceive(
      runtime_, transport_, offer, senderId(), destination_,
      [&](std::int64_t accepted, auto received, auto progress) {
        // The verdict arrives after the receive has ended, and is a failure.
        auto verdict = [received]() -> asio::awaitable<void> {
          // Waiting for the real verdict first lets the receive complete, so the error thrown
          // below can touch only the send.
          co_await received();
          throw VeskError::transferFailed("peer did not respond");
        };
        return asio::co_spawn(
            runtime_.executor(),
            transport_.send(offer, file, receiverId(), accepted, verdict, progress),
            asio::use_future);
      },
      afterWaiter());
  // The file is delivered all the same: a verdict that fails on the sender's side does not undo
  // the receive.
  EXPECT_EQ(failureText(run.receiveError), "");
  EXPECT_EQ(failureText(run.sendError), "transferFailed(reason: \"peer did not respond\")");
  EXPECT_TRUE(network_->links().back().pipe->isBroken());
}

TEST_F(StreamTransportCore, SendOfAMissingFileClosesTheStreamAndLogsWhy) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scoped(sink);
  auto file = makeFile("f", patternBytes(20));
  auto offer = offerFor(file);
  fs::remove(file);
  EXPECT_THROW(runtime_.blockOn(transport_.send(
                   offer, file, receiverId(), 0, []() -> asio::awaitable<void> { co_return; },
                   ProgressLog().reporter())),
               fs::filesystem_error);
  // The stream was opened before the file was, which is why there is a link that has to be closed
  // again.
  ASSERT_EQ(network_->links().size(), 1u);
  EXPECT_TRUE(network_->links().back().pipe->isBroken());
  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::notice);
  EXPECT_THAT(entries[0].message,
              ::testing::StartsWith("send of transfer " + offer.transferId.toString() + " to " +
                                    receiverId().substr(0, 12) + " failed: "));
  EXPECT_THAT(entries[0].message, HasSubstr("No such file or directory"));
}

TEST_F(StreamTransportCore, ResumesFromThePartialFileOnDisk) {
  auto bytes = patternBytes(3 * 1024 * 1024 + 5);
  auto file = makeFile("big.bin", bytes);
  auto offer = offerFor(file);
  struct Case {
    const char* what;
    std::int64_t partialSize;  // -1: the offer's size plus one byte of junk
    std::int64_t accepted;
  };
  auto size = offer.size;
  // With 3'145'733 bytes the halves are uneven: 1'572'866 are on disk and 1'572'867 have to
  // travel. A complete partial leaves nothing to send, yet the stream is still opened and
  // finished. A partial longer than the offer cannot be a prefix of it, so the receive starts
  // again at 0.
  for (auto c : {Case{"none", 0, 0}, Case{"first half", size / 2, size / 2},
                 Case{"all of it", size, size}, Case{"one byte too long", -1, 0}}) {
    fs::create_directories(destination_);
    // A big.bin delivered by the case before would push this one to a numbered name.
    for (auto& entry : fs::directory_iterator(destination_)) fs::remove(entry.path());
    // The max turns the -1 of the last case into an empty range; the branch below then builds the
    // overlong content.
    Bytes partial(bytes.begin(), bytes.begin() + std::max<std::int64_t>(c.partialSize, 0));
    if (c.partialSize < 0) {
      partial = bytes;
      partial.push_back(0x42);
    }
    if (c.partialSize != 0) writeBytes(partialPath(offer), partial);
    auto run = transfer(offer, file);
    ASSERT_EQ(failureText(run.receiveError), "") << c.what;
    ASSERT_EQ(failureText(run.sendError), "") << c.what;
    EXPECT_EQ(run.accepted, c.accepted) << c.what;
    EXPECT_EQ(run.receiveProgress.front(), c.accepted) << c.what;
    EXPECT_THAT(run.sendProgress, ElementsAre(c.accepted)) << c.what;
    EXPECT_EQ(network_->links().back().pipe->totalWritten(), std::size_t(size - c.accepted))
        << c.what << ": only the missing bytes travel";
    EXPECT_TRUE(network_->links().back().pipe->isFinished()) << c.what;
    EXPECT_EQ(network_->links().back().sender->header(),
              (TransferHeader{offer.transferId, c.accepted}))
        << c.what;
    EXPECT_EQ(readBytes(*run.received), bytes) << c.what;
    EXPECT_THAT(namesIn(destination_), ElementsAre("big.bin")) << c.what;
  }
}

TEST_F(StreamTransportCore, APartialFileWithWrongBytesEndsInAHashMismatchAndIsDeleted) {
  auto bytes = patternBytes(1000);
  auto file = makeFile("f.bin", bytes);
  auto offer = offerFor(file);
  fs::create_directories(destination_);
  // Half the size in wrong bytes. The receive accepts 500 on the length alone; the mistake shows
  // once the hash over those 500 and the 500 that follow is compared.
  Bytes junk(500, 0xEE);
  writeBytes(partialPath(offer), junk);
  auto run = transfer(offer, file);
  EXPECT_EQ(run.accepted, 500);
  EXPECT_EQ(failureText(run.receiveError), "transferFailed(reason: \"hash mismatch\")");
  // Deleting it is what lets a later attempt succeed: a kept partial would be resumed and end in
  // the same mismatch each time.
  EXPECT_FALSE(fs::exists(partialPath(offer)));
  EXPECT_TRUE(namesIn(destination_).empty());
}

TEST_F(StreamTransportCore, MisbehavingSendersFailTheReceiveWithTheirReason) {
  auto bytes = patternBytes(20);
  auto offer = TransferOffer{Uuid::random(), "twenty.bin", 20, hashOf(bytes), std::nullopt};
  Bytes corrupted = bytes;
  // One flipped bit keeps the length right, so only the hash can notice it.
  corrupted[7] ^= 0x01;
  Bytes first10(bytes.begin(), bytes.begin() + 10);
  Bytes rest(bytes.begin() + 10, bytes.end());
  struct Case {
    const char* what;
    std::optional<std::int64_t> headerOffset;
    std::vector<Bytes> chunks;
    std::string reason;
    // An empty Bytes value is different from nullopt: it stands for a partial file that exists and
    // has no bytes.
    std::optional<Bytes> partialAfter;  // nullopt: no partial file remains
  };
  // Broken streams leave the partial for a later resume, since the bytes in it may be good; a
  // full-length file with the wrong hash does not.
  std::vector<Case> cases = {
      {"wrong resume offset", 5, {bytes}, "sender resumed from 5, expected 0", Bytes{}},
      {"stream ends early", std::nullopt, {first10}, "stream ended at 10 of 20 bytes", first10},
      {"one byte too many",
       std::nullopt,
       {bytes, Bytes{0x00}},
       "sender sent more than it offered",
       std::nullopt /* checked below */},
      {"corrupted byte", std::nullopt, {corrupted}, "hash mismatch", std::nullopt},
      {"nothing at all", std::nullopt, {}, "stream ended at 0 of 20 bytes", Bytes{}},
  };
  for (auto& c : cases) {
    // The cases share one offer and thus one partial name, so what one case left would be resumed
    // by the next.
    fs::remove_all(destination_);
    auto run = rawTransfer(offer, c.headerOffset, c.chunks);
    EXPECT_EQ(failureText(run.receiveError), "transferFailed(reason: \"" + c.reason + "\")")
        << c.what;
    auto partial = partialPath(offer);
    // How the 21 bytes are split into reads is not fixed. If the last byte comes by itself, the 20
    // before it are kept; if all come in one read, none are. Both are a correct prefix, which is
    // all that is checked.
    if (std::string(c.what) == "one byte too many") {
      // Bytes of earlier reads are kept; the read that overshot is not.
      ASSERT_TRUE(fs::exists(partial));
      auto kept = readBytes(partial);
      EXPECT_LE(kept.size(), bytes.size());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin())) << c.what;
    } else if (c.partialAfter) {
      ASSERT_TRUE(fs::exists(partial)) << c.what;
      EXPECT_EQ(readBytes(partial), *c.partialAfter) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(partial)) << c.what;
    }
    EXPECT_TRUE(network_->links().back().pipe->isBroken()) << c.what << ": channel closed";
  }
}

TEST_F(StreamTransportCore, AStreamThatEndsEarlyIsResumedByTheNextReceive) {
  auto bytes = patternBytes(20);
  auto file = makeFile("twenty.bin", bytes);
  auto offer = offerFor(file);
  auto first = rawTransfer(offer, std::nullopt, {Bytes(bytes.begin(), bytes.begin() + 10)});
  EXPECT_EQ(failureText(first.receiveError),
            "transferFailed(reason: \"stream ended at 10 of 20 bytes\")");
  auto second = transfer(offer, file);
  ASSERT_EQ(failureText(second.receiveError), "");
  EXPECT_EQ(second.accepted, 10);
  EXPECT_EQ(readBytes(*second.received), bytes);
}

TEST_F(StreamTransportCore, AFileTruncatedAfterPrepareFailsBothSides) {
  auto bytes = patternBytes(3 * 1024 * 1024);
  auto file = makeFile("shrinking.bin", bytes);
  auto offer = offerFor(file);
  // The offer still promises 3 MiB while the file now ends at 1'048'676 bytes, so the sender runs
  // out of data part of the way through.
  fs::resize_file(file, 1024 * 1024 + 100);
  auto run = transfer(offer, file);
  EXPECT_EQ(failureText(run.sendError), "transferFailed(reason: \"file changed while sending\")");
  // The failed sender closes its connection without finishing the stream,
  // which breaks the receiver's read; what it got so far stays.
  EXPECT_EQ(failureText(run.receiveError),
            "transport(\"transfer read failed: connection closed\")");
  auto kept = readBytes(partialPath(offer));
  EXPECT_LE(kept.size(), 1024u * 1024 + 100);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));
}

TEST_F(StreamTransportCore, AFileThatGrewAfterPrepareSendsOnlyTheOfferedBytes) {
  auto bytes = patternBytes(5000);
  auto file = makeFile("growing.log", bytes);
  auto offer = offerFor(file);
  // The temporary stream is closed at the end of this statement, so the extra text is in the file
  // before the transfer starts.
  std::ofstream(file, std::ios::app) << "more lines";
  // The sender stops at the offered 5000 bytes. Going on to the end of the file would make the
  // receive fail with more than was offered, and the hash covers only the first 5000 anyway.
  auto run = transfer(offer, file);
  ASSERT_EQ(failureText(run.receiveError), "");
  EXPECT_EQ(readBytes(*run.received), bytes);
}

TEST_F(StreamTransportCore, OfferedHashTextIsComparedInLowerCase) {
  auto bytes = patternBytes(300);
  auto file = makeFile("f", bytes);
  auto offer = offerFor(file);
  // The computed hash is in lower case, so a receive that compared the text as it is would call
  // this a mismatch.
  for (auto& c : offer.hash) c = char(std::toupper(c));
  auto run = transfer(offer, file);
  ASSERT_EQ(failureText(run.receiveError), "");
  EXPECT_EQ(readBytes(*run.received), bytes);
}

TEST_F(StreamTransportCore, PartialFileNames) {
  struct Case {
    std::string name;
    std::string hash;
    std::string partial;
  };
  auto hash = hashOf(asBytes("x"));
  // A partial name is a dot, the sanitized file name, a dot, at most 16 characters of the cleaned
  // hash and the suffix. The hash is put in lower case and loses its slashes and dots:
  // ../../a/b.c/d becomes abcd, and ABCDEF0123456789FFFF is cut to abcdef0123456789. A hash
  // shorter than 16 characters is not padded. From a name with directories only the last component
  // stays.
  std::vector<Case> cases = {
      {"report.pdf", hash, ".report.pdf." + hash.substr(0, 16) + ".vesk-partial"},
      {"x", "ABCDEF0123456789FFFF", ".x.abcdef0123456789.vesk-partial"},
      {"x", "../../a/b.c/d", ".x.abcd.vesk-partial"},
      {"x", "12", ".x.12.vesk-partial"},
      {"../../etc/passwd", "00", ".passwd.00.vesk-partial"},
      {".hidden", "", "._hidden..vesk-partial"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(transport_.partialFileName({Uuid::random(), c.name, 1, c.hash, std::nullopt}),
              c.partial)
        << c.name << " " << c.hash;
  }
  // Two offers of one name with different content never share a partial file.
  EXPECT_NE(transport_.partialFileName({Uuid(), "a", 1, hashOf(asBytes("1")), std::nullopt}),
            transport_.partialFileName({Uuid(), "a", 1, hashOf(asBytes("2")), std::nullopt}));
}

TEST_F(StreamTransportCore, ALongNameStillGetsAPartialFileThatTheSystemCanCreate) {
  // 251 letters and the extension make 255 bytes, the longest file name that Linux file systems
  // commonly allow. The dots, the 16 hash characters and the suffix add 31 more, so the 286 bytes
  // have to be cut back to 255 or less.
  std::string name(251, 'n');
  name += ".txt";
  auto bytes = patternBytes(100);
  auto file = makeFile(name, bytes);
  auto offer = offerFor(file);
  auto partial = transport_.partialFileName(offer);
  EXPECT_LE(partial.size(), 255u);
  // The cut has to come out of the file name part. A shortened hash could make two offers share a
  // partial.
  EXPECT_TRUE(partial.ends_with("." + offer.hash.substr(0, 16) + ".vesk-partial"));
  auto run = transfer(offer, file);
  ASSERT_EQ(failureText(run.receiveError), "");
  EXPECT_EQ(run.received->filename(), name);
}

TEST_F(StreamTransportCore, AHashWithSlashesAndDotsKeepsThePartialInsideTheDirectory) {
  auto bytes = patternBytes(64);
  auto file = makeFile("f.bin", bytes);
  auto offer = offerFor(file);
  offer.hash = "../../ab/cd.ef";
  std::vector<std::string> seen;
  auto run = runReceive(
      runtime_, transport_, offer, senderId(), destination_,
      [&](std::int64_t accepted, auto verdict, auto progress) {
        // Listed while the acceptance runs, when the partial already exists but has not yet been
        // removed by the mismatch.
        seen = namesIn(destination_);
        return asio::co_spawn(
            runtime_.executor(),
            transport_.send(offer, file, receiverId(), accepted, verdict, progress),
            asio::use_future);
      },
      afterWaiter());
  EXPECT_THAT(seen, ElementsAre(".f.bin.abcdef.vesk-partial"));
  EXPECT_EQ(failureText(run.receiveError), "transferFailed(reason: \"hash mismatch\")");
  EXPECT_TRUE(namesIn(destination_).empty());
  EXPECT_THAT(namesIn(root_), ElementsAre("inbox", "outbox"));
}

TEST_F(StreamTransportCore, AFailedAcceptEndsTheWaitAndLeavesThePartialAsItWas) {
  auto bytes = patternBytes(100);
  auto offer = TransferOffer{Uuid::random(), "f", 100, hashOf(bytes), std::nullopt};
  fs::create_directories(destination_);
  writeBytes(partialPath(offer), ByteView(bytes).first(40));
  TransferTransport::Accept accept = [](std::int64_t) -> asio::awaitable<void> {
    throw VeskError::offline("peer");
    // Not reached, but it makes the lambda a coroutine, so the error is raised when the acceptance
    // is awaited and not when it is called.
    co_return;
  };
  EXPECT_EQ(failureOf(runtime_, transport_.receive(offer, senderId(), destination_, accept,
                                                   ProgressLog().reporter())),
            errorText(VeskError::offline("peer")));
  EXPECT_EQ(network_->waiting(), 0u) << "no waiter outlives the receive";
  EXPECT_EQ(readBytes(partialPath(offer)), Bytes(bytes.begin(), bytes.begin() + 40));
}

TEST_F(StreamTransportCore, FailuresOfTheFileSystemAtTheEndKeepThePartial) {
  auto bytes = patternBytes(100);
  auto file = makeFile("f", bytes);
  auto offer = offerFor(file);
  // Fails the move from the partial to the final name, the last step, after the hash has been
  // found right.
  files_->failNext(FaultyFileManager::Call::moveItem);
  auto run = transfer(offer, file);
  EXPECT_THAT(failureText(run.receiveError), HasSubstr("Input/output error"));
  EXPECT_EQ(readBytes(partialPath(offer)), bytes);
  EXPECT_TRUE(network_->links().back().pipe->isBroken());

  // The next attempt has every byte and only verifies and files it.
  auto again = transfer(offer, file);
  ASSERT_EQ(failureText(again.receiveError), "");
  EXPECT_EQ(again.accepted, 100);
  EXPECT_EQ(readBytes(*again.received), bytes);
}

// Files of this process may not grow beyond `bytes` while it lives; a write
// past the limit fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal is ignored before the limit goes down, because the default action of SIGXFSZ ends
    // the process.
    savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Lowers the soft limit alone. The hard limit stays, so the destructor may raise the soft one
    // again without privileges.
    limit.rlim_cur = rlim_t(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps with the limit first, so no write can run into it after the old signal
  // handling is back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*savedSignal_)(int) = nullptr;
};

TEST_F(StreamTransportCore, AFailedWriteToThePartialEndsTheReceiveAndKeepsWhatWasWritten) {
  const auto chunk = std::size_t(TransferChunk::byteCount);
  // Lies within the file, at one and a half chunks, so some bytes are written before the failure
  // comes.
  const auto limit = chunk + chunk / 2;
  auto bytes = patternBytes(3 * chunk + 500);
  auto file = makeFile("big.bin", bytes);
  auto offer = offerFor(file);
  // Declared outside the block so that the result outlives the limit. The source file had to be
  // made before it too, as at over three chunks it would not fit under the limit.
  TransferRun run;
  {
    FileSizeLimit limited(limit);
    run = transfer(offer, file);
  }
  EXPECT_THAT(failureText(run.receiveError), HasSubstr("File too large"));
  EXPECT_TRUE(network_->links().back().pipe->isBroken());
  EXPECT_EQ(readBytes(partialPath(offer)), Bytes(bytes.begin(), bytes.begin() + limit));

  auto again = transfer(offer, file);
  ASSERT_EQ(failureText(again.receiveError), "");
  EXPECT_EQ(again.accepted, std::int64_t(limit));
  EXPECT_EQ(readBytes(*again.received), bytes);
}

TEST_F(StreamTransportCore, DestinationDirectoryThatCannotBeCreatedFailsBeforeAccepting) {
  auto offer = TransferOffer{Uuid::random(), "f", 1, hashOf(asBytes("x")), std::nullopt};
  // Directory creation comes before the acceptance, so the peer is not told to send a file that
  // has nowhere to go.
  files_->failNext(FaultyFileManager::Call::createDirectories);
  bool accepted = false;
  TransferTransport::Accept accept = [&](std::int64_t) -> asio::awaitable<void> {
    accepted = true;
    co_return;
  };
  EXPECT_THROW(runtime_.blockOn(transport_.receive(offer, senderId(), destination_, accept,
                                                   ProgressLog().reporter())),
               fs::filesystem_error);
  EXPECT_FALSE(accepted);
}

TEST_F(StreamTransportCore, CancellingASendStuckOnFlowControlEndsItAndClosesTheStream) {
  auto bytes = patternBytes(4 * 1024 * 1024);
  auto file = makeFile("big.bin", bytes);
  auto offer = offerFor(file);
  // A 4 MiB file against a 64 KiB pipe: without a reader the sender is sure to block.
  network_->setCapacity(64 * 1024);
  // A receiver that takes the stream and never reads it.
  auto taking = asio::co_spawn(
      runtime_.executor(),
      network_->expectTransfer(offer.transferId, senderId(), std::chrono::seconds(60), {}, {}),
      asio::use_future);
  // The waiter has to be registered before the send opens its stream, as nothing here delays the
  // sender the way afterWaiter does.
  runtime_.blockOn(network_->waitForWaiter(offer.transferId));

  CancellationSource cancel;
  bool verdictAsked = false;
  auto sending = asio::co_spawn(runtime_.executor(),
                                transport_.send(
                                    offer, file, receiverId(), 0,
                                    [&]() -> asio::awaitable<void> {
                                      verdictAsked = true;
                                      co_return;
                                    },
                                    ProgressLog().reporter(), cancel.token()),
                                asio::use_future);
  // Holding the receiver's end until the test is over keeps the stream open from that side, so the
  // send is stuck and not broken off.
  auto incoming = taking.get();
  // The pipe is full: the sender waits inside a write.
  runtime_.blockOn(network_->links().back().pipe->waitUntil(64 * 1024, 64 * 1024));
  cancel.cancel();
  EXPECT_THROW(sending.get(), CancellationError);
  EXPECT_FALSE(verdictAsked);
  EXPECT_TRUE(network_->links().back().pipe->isBroken());
  EXPECT_FALSE(network_->links().back().pipe->isFinished());
  (void)incoming;
}

TEST_F(StreamTransportCore, ASenderThatConnectsTheMomentItIsAcceptedFindsItsWaiter) {
  auto bytes = patternBytes(50'000);
  auto offer = TransferOffer{Uuid::random(), "quick.bin", 50'000, hashOf(bytes), std::nullopt};
  auto network = network_;
  auto to = receiverId();
  std::size_t waitersAtAccept = 0;
  // No waiting for the waiter here: the sender connects inside the acceptance.
  TransferTransport::Accept accept =
      [=, &waitersAtAccept](std::int64_t offset) -> asio::awaitable<void> {
    // Counted as the first step of the acceptance: the receive has to register its waiter before
    // it calls accept, or a fast sender would find nobody to take its stream.
    waitersAtAccept = network->waiting();
    auto opening = network->openTransfer(to, {offer.transferId, offset});
    auto channel = co_await std::move(opening);
    auto writing = channel->write(ByteView(bytes));
    co_await std::move(writing);
    auto finishing = channel->finish();
    co_await std::move(finishing);
  };
  auto received = runtime_.blockOn(
      transport_.receive(offer, senderId(), destination_, accept, ProgressLog().reporter()));
  EXPECT_EQ(waitersAtAccept, 1u);
  EXPECT_EQ(readBytes(received), bytes);
}

TEST_F(StreamTransportCore, CancellingAReceiveWaitingForBytesKeepsWhatArrived) {
  auto bytes = patternBytes(300'000);
  auto offer = TransferOffer{Uuid::random(), "slow.bin", 300'000, hashOf(bytes), std::nullopt};
  CancellationSource cancel;
  ProgressLog progress;
  // The sender writes a part of the file and then stalls.
  Completion<std::shared_ptr<TransferChannel>> opened;
  auto network = network_;
  auto to = receiverId();
  TransferTransport::Accept accept = [=](std::int64_t offset) -> asio::awaitable<void> {
    co_await network->waitForWaiter(offer.transferId);
    auto channel = co_await network->openTransfer(to, {offer.transferId, offset});
    co_await channel->write(ByteView(bytes).first(100'000));
    opened.complete(channel);
  };
  auto receiving = asio::co_spawn(runtime_.executor(),
                                  transport_.receive(offer, senderId(), destination_, accept,
                                                     progress.reporter(), cancel.token()),
                                  asio::use_future);
  // Kept in a variable so the sender's end stays open. The receive is then waiting for bytes, not
  // reading from a closed connection.
  auto senderEnd = runtime_.blockOn(opened.wait());
  auto pipe = network_->links().back().pipe;
  // Once the receiver has read all of it, the receive is cancelled.
  runtime_.blockOn(pipe->waitUntil(100'000, 0));
  // The bytes have left the pipe by now, though they need not be on disk yet; the check below
  // demands that they get there in spite of the cancellation.
  cancel.cancel();
  EXPECT_THROW(receiving.get(), CancellationError);
  EXPECT_TRUE(pipe->isBroken()) << "the channel is closed";
  EXPECT_EQ(readBytes(partialPath(offer)), Bytes(bytes.begin(), bytes.begin() + 100'000));
  EXPECT_EQ(progress.values().front(), 0);
  EXPECT_NE(progress.values().back(), offer.size);

  // A later receive of the same offer resumes after those bytes.
  auto file = makeFile("slow.bin", bytes);
  auto again = transfer(offer, file);
  ASSERT_EQ(failureText(again.receiveError), "");
  EXPECT_EQ(again.accepted, 100'000);
  EXPECT_EQ(readBytes(*again.received), bytes);
}

TEST_F(StreamTransportCore, CancellingAReceiveBeforeTheSenderConnectsEndsTheWait) {
  auto offer = TransferOffer{Uuid::random(), "f", 10, hashOf(patternBytes(10)), std::nullopt};
  CancellationSource cancel;
  Completion<void> accepted;
  TransferTransport::Accept accept = [accepted](std::int64_t) -> asio::awaitable<void> {
    accepted.complete();
    co_return;
  };
  auto receiving = asio::co_spawn(runtime_.executor(),
                                  transport_.receive(offer, senderId(), destination_, accept,
                                                     ProgressLog().reporter(), cancel.token()),
                                  asio::use_future);
  // Both waits are needed to place the cancellation: the offer is accepted and the waiter is
  // registered, but no sender has connected.
  runtime_.blockOn(accepted.wait());
  runtime_.blockOn(network_->waitForWaiter(offer.transferId));
  cancel.cancel();
  EXPECT_THROW(receiving.get(), CancellationError);
  EXPECT_EQ(network_->waiting(), 0u);
  EXPECT_TRUE(fs::exists(partialPath(offer)));
}

TEST_F(StreamTransportCore, ProgressIsReportedAtMostOncePerIntervalWhileBytesFlow) {
  auto bytes = patternBytes(600'000);
  auto file = makeFile("paced.bin", bytes);
  auto offer = offerFor(file);
  struct Case {
    Duration step;
    bool reportsInBetween;
  };
  for (auto c : {Case{Duration::zero(), false}, Case{std::chrono::seconds(1), true}}) {
    fs::remove_all(destination_);
    // Every read of the clock moves it on by `step`: with a whole interval
    // per read each read is reported, with a clock that stands still none.
    StreamTransport paced(network_, FilenameSanitizer(), std::make_shared<SteppingClock>(c.step),
                          files_);
    // Only the receiving transport has the stepping clock; the send goes through transport_, so
    // its pace has no part in the counts.
    auto run = runReceive(
        runtime_, paced, offer, senderId(), destination_,
        [&](std::int64_t accepted, auto verdict, auto progress) {
          return asio::co_spawn(
              runtime_.executor(),
              transport_.send(offer, file, receiverId(), accepted, verdict, progress),
              asio::use_future);
        },
        afterWaiter());
    ASSERT_EQ(failureText(run.receiveError), "");
    auto reports = run.receiveProgress;
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), offer.size);
    if (!c.reportsInBetween) {
      EXPECT_EQ(reports.size(), 2u) << c.step.count();
    } else {
      // At least one report per 64 KiB read, growing, never past the size.
      EXPECT_GE(reports.size(), 2 + std::size_t(600'000 / TransferChunk::readLimit));
      EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    }
  }
}

}  // namespace
}  // namespace vesk::test
