// The transport between two real nodes on loopback: QUIC transfer
// connections, the node's rendezvous, and files in temporary directories.

#include <gmock/gmock.h>

#include <VeskKit/ALPN.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <VeskKit/TransferChunk.hpp>

#include "TransportHarness.hpp"
#include "support/GatedStreams.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;

// Gives each node a fresh random identity and the whole protocol list. Port 0 on the loopback
// address lets the system pick a free port, so the two nodes, and test runs side by side, do not
// collide.
std::shared_ptr<IrohNode> makeNode(Runtime& runtime) {
  std::vector<std::string> alpns(ALPN::all.begin(), ALPN::all.end());
  return std::make_shared<IrohNode>(runtime.executor(), NodeIdentity(secureRandomBytes(32)), alpns,
                                    std::string("127.0.0.1:0"));
}

// Connects two real nodes, each with its own StreamTransport: sending_ works on the sender's node,
// receiving_ on the receiver's. SetUp starts both and opens a control connection between them,
// after which transfer runs a receive on one side and lets its acceptance start a send on the
// other. Unlike the in-memory tests it passes no hook that waits for the receiver's waiter.
class StreamTransportLoopback : public TempDirs {
 protected:
  void SetUp() override {
    TempDirs::SetUp();
    runtime_.blockOn(senderNode_->start());
    runtime_.blockOn(receiverNode_->start());
    // A control channel teaches the sender where the receiver is, as pairing
    // and the control plane do.
    auto hints = runtime_.blockOn(receiverNode_->localAddresses());
    // The hints exist only once the receiver is running, hence the order. Without this dial the
    // sender would know the receiver's id but no address to reach it.
    runtime_.blockOn(senderNode_->dialControl(receiverNode_->nodeId(), hints));
  }
  // Shutting down a node is a coroutine on runtime_, so both nodes have to finish before the
  // runtime stops. The base class goes last, when nothing uses its directories any more.
  void TearDown() override {
    runtime_.blockOn(senderNode_->shutdown());
    runtime_.blockOn(receiverNode_->shutdown());
    runtime_.stop();
    TempDirs::TearDown();
  }

  TransferOffer offerFor(const fs::path& file) { return runtime_.blockOn(sending_.prepare(file)); }
  // Asks the receiving transport, since the partial file belongs to that side.
  fs::path partialPath(const TransferOffer& offer) {
    return destination_ / receiving_.partialFileName(offer);
  }

  // A receive on one node beside a send from the other; the sender sends
  // `sendOffer` (the same offer when absent) from `sendFrom` (the accepted
  // offset when absent).
  TransferRun transfer(const TransferOffer& offer, const fs::path& file,
                       std::optional<std::int64_t> sendFrom = std::nullopt,
                       std::optional<TransferOffer> sendOffer = std::nullopt) {
    auto sent = sendOffer.value_or(offer);
    auto to = receiverNode_->nodeId();
    return runReceive(
        runtime_, receiving_, offer, senderNode_->nodeId(), destination_,
        [&, sent, sendFrom, to](std::int64_t accepted, auto verdict, auto progress) {
          return asio::co_spawn(
              runtime_.executor(),
              sending_.send(sent, file, to, sendFrom.value_or(accepted), verdict, progress),
              asio::use_future);
        });
  }

  // Stands first because the nodes take its executor when they are built, and the transports in
  // turn take the nodes.
  Runtime runtime_{4};
  std::shared_ptr<IrohNode> senderNode_ = makeNode(runtime_);
  std::shared_ptr<IrohNode> receiverNode_ = makeNode(runtime_);
  StreamTransport sending_{senderNode_, FilenameSanitizer()};
  StreamTransport receiving_{receiverNode_, FilenameSanitizer()};
};

TEST_F(StreamTransportLoopback, DeliversEmptySmallAndMultiChunkFiles) {
  // The empty file matters here, as the stream then carries a header and no bytes.
  for (std::size_t size :
       {std::size_t(0), std::size_t(20), std::size_t(TransferChunk::byteCount) * 3 + 4321}) {
    auto bytes = patternBytes(size, std::uint32_t(size + 1));
    auto name = "file " + std::to_string(size) + ".bin";
    auto file = makeFile(name, bytes);
    auto offer = offerFor(file);
    auto run = transfer(offer, file);
    ASSERT_EQ(failureText(run.receiveError), "") << size;
    ASSERT_EQ(failureText(run.sendError), "") << size;
    EXPECT_EQ(run.received->filename(), name);
    EXPECT_EQ(readBytes(*run.received), bytes) << size;
    EXPECT_FALSE(fs::exists(partialPath(offer)));
    EXPECT_THAT(run.sendProgress, ElementsAre(0));
    EXPECT_EQ(run.receiveProgress.back(), std::int64_t(size));
  }
}

TEST_F(StreamTransportLoopback, ResumesFromPartialFiles) {
  auto bytes = patternBytes(2 * 1024 * 1024 + 99);
  auto file = makeFile("resume.bin", bytes);
  auto offer = offerFor(file);
  auto size = offer.size;
  struct Case {
    const char* what;
    std::int64_t held;  // -1: one byte more than offered
    std::int64_t accepted;
  };
  // The offer has 2'097'251 bytes, so the first case holds 1'048'625 and 1'048'626 are still to
  // come. A partial of one byte more than the offer is dropped and the receive starts at 0.
  for (auto c : {Case{"first half", size / 2, size / 2}, Case{"all of it", size, size},
                 Case{"one byte too long", -1, 0}}) {
    fs::remove_all(destination_);
    fs::create_directories(destination_);
    Bytes held = c.held < 0 ? bytes : Bytes(bytes.begin(), bytes.begin() + c.held);
    if (c.held < 0) held.push_back(1);
    writeBytes(partialPath(offer), held);
    auto run = transfer(offer, file);
    ASSERT_EQ(failureText(run.receiveError), "") << c.what;
    ASSERT_EQ(failureText(run.sendError), "") << c.what;
    EXPECT_EQ(run.accepted, c.accepted) << c.what;
    EXPECT_THAT(run.sendProgress, ElementsAre(c.accepted)) << c.what;
    EXPECT_EQ(readBytes(*run.received), bytes) << c.what;
    EXPECT_THAT(namesIn(destination_), ElementsAre("resume.bin")) << c.what;
  }
}

TEST_F(StreamTransportLoopback, FailuresOfSenderAndContent) {
  auto bytes = patternBytes(20);
  auto file = makeFile("twenty.bin", bytes);
  auto offer = offerFor(file);
  auto longer = makeFile("twenty-one.bin", patternBytes(21));

  struct Case {
    const char* what;
    // A function, because the setup has to run after the loop has emptied the destination; a
    // partial planted while the table is built would be gone.
    std::function<TransferRun()> run;
    std::string receiveReason;
    bool partialRemains;
  };
  std::vector<Case> cases = {
      {"sender resumes from the wrong offset",
       [&] {
         fs::create_directories(destination_);
         // Ten bytes on disk make the receive accept 10, while the forced 0 lets the sender start
         // from the beginning.
         writeBytes(partialPath(offer), ByteView(bytes).first(10));
         return transfer(offer, file, 0);
       },
       "transferFailed(reason: \"sender resumed from 0, expected 10\")", true},
      {"sender sends more than offered",
       [&] {
         // Keeps the id and the hash, so the receiver takes the stream as its own; only the sender
         // believes in 21 bytes and sends all of them.
         auto more = offer;
         more.size = 21;
         return transfer(offer, longer, std::nullopt, more);
       },
       "transferFailed(reason: \"sender sent more than it offered\")", true},
      {"corrupted byte",
       [&] {
         auto corrupted = bytes;
         corrupted[3] ^= 0x80;
         // Same length and same offer, but one bit differs, so the receive runs to its end before
         // the hash gives it away.
         auto changed = makeFile("changed.bin", corrupted);
         return transfer(offer, changed);
       },
       "transferFailed(reason: \"hash mismatch\")", false},
  };
  for (auto& c : cases) {
    fs::remove_all(destination_);
    auto run = c.run();
    EXPECT_EQ(failureText(run.receiveError), c.receiveReason) << c.what;
    EXPECT_EQ(fs::exists(partialPath(offer)), c.partialRemains) << c.what;
    EXPECT_FALSE(fs::exists(destination_ / "twenty.bin")) << c.what;
  }
}

TEST_F(StreamTransportLoopback, SendRefusesOffsetsOutsideTheFile) {
  auto file = makeFile("f", patternBytes(20));
  auto offer = offerFor(file);
  // The two nearest values outside 0 to 20; 20 itself would be allowed.
  for (std::int64_t offset : {std::int64_t(-1), std::int64_t(21)}) {
    EXPECT_EQ(failureOf(runtime_, sending_.send(
                                      offer, file, receiverNode_->nodeId(), offset,
                                      []() -> asio::awaitable<void> { co_return; },
                                      ProgressLog().reporter())),
              errorText(VeskError::transferFailed("resume offset out of range")));
  }
}

TEST_F(StreamTransportLoopback, AFileCutShortOnTheSenderKeepsItsBytesAndTheNextReceiveResumes) {
  auto bytes = patternBytes(3 * 1024 * 1024);
  auto file = makeFile("cut.bin", bytes);
  auto offer = offerFor(file);
  // The cut leaves 1'048'583 bytes of the promised 3 MiB.
  fs::resize_file(file, 1024 * 1024 + 7);

  // The sender holds its second chunk until the receiver has bytes, so that
  // its failure reaches a receive that already has the stream.
  auto gate =
      std::make_shared<GatedStreams>(TransferStreams::of(senderNode_), TransferChunk::byteCount);
  StreamTransport stalling(gate, FilenameSanitizer());
  // Each reading of this clock moves it on by a whole progress interval, so every read of the
  // stream is reported and the gate opens as soon as the first bytes are held.
  StreamTransport reporting(TransferStreams::of(receiverNode_), FilenameSanitizer(),
                            std::make_shared<SteppingClock>(TransferChunk::progressInterval));
  auto to = receiverNode_->nodeId();
  auto first = runReceive(
      runtime_, reporting, offer, senderNode_->nodeId(), destination_,
      [&](std::int64_t accepted, auto verdict, auto progress) {
        return asio::co_spawn(runtime_.executor(),
                              stalling.send(offer, file, to, accepted, verdict, progress),
                              asio::use_future);
      },
      nullptr,
      [gate](std::int64_t held) -> asio::awaitable<void> {
        // The first report is the starting offset 0 and must not open the gate; only bytes that
        // arrived may.
        if (held > 0) gate->release.complete();
        co_return;
      });
  EXPECT_EQ(failureText(first.sendError), "transferFailed(reason: \"file changed while sending\")");
  // The failed sender closes its connection without finishing the stream:
  // the receive fails on its read, keeping what it got.
  EXPECT_THAT(failureText(first.receiveError),
              ::testing::StartsWith("transport(\"transfer read failed: "));
  auto kept = readBytes(partialPath(offer));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), 1024u * 1024 + 7);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));

  // Puts the full content back, so the offer's hash fits again and the send can get to the end.
  writeBytes(file, bytes);
  auto second = transfer(offer, file);
  ASSERT_EQ(failureText(second.receiveError), "");
  EXPECT_EQ(second.accepted, std::int64_t(kept.size()));
  EXPECT_EQ(readBytes(*second.received), bytes);
}

TEST_F(StreamTransportLoopback, UpperCaseHashIsAcceptedAndADottedHashStaysInside) {
  auto bytes = patternBytes(5000);
  auto file = makeFile("case.bin", bytes);
  auto offer = offerFor(file);
  auto upper = offer;
  for (auto& c : upper.hash) c = char(std::toupper(c));
  auto run = transfer(upper, file);
  ASSERT_EQ(failureText(run.receiveError), "");
  EXPECT_EQ(readBytes(*run.received), bytes);

  // The file delivered above has to go, or the directory could not be empty at the end.
  fs::remove_all(destination_);
  auto dotted = offer;
  // The x goes as well as the dots and slashes, since it is not a hexadecimal digit: ../x/../ab.cd
  // leaves abcd.
  dotted.hash = "../x/../ab.cd";
  EXPECT_EQ(receiving_.partialFileName(dotted), ".case.bin.abcd.vesk-partial");
  auto bad = transfer(dotted, file);
  EXPECT_EQ(failureText(bad.receiveError), "transferFailed(reason: \"hash mismatch\")");
  EXPECT_TRUE(namesIn(destination_).empty());
  EXPECT_THAT(namesIn(root_), ElementsAre("inbox", "outbox"));
}

TEST_F(StreamTransportLoopback, CancellingASendOrAReceiveMidStreamEndsBothAndKeepsThePartial) {
  auto bytes = patternBytes(8 * 1024 * 1024, 3);
  auto file = makeFile("large.bin", bytes);
  auto offer = offerFor(file);
  constexpr std::size_t stallAfter = 3 * 1024 * 1024;

  struct Case {
    const char* what;
    bool cancelSender;
  };
  for (auto c : {Case{"receiver cancelled", false}, Case{"sender cancelled", true}}) {
    fs::remove_all(destination_);
    // The sender stalls after a few chunks; the receiver reports every read,
    // so its first report past the start says bytes have arrived.
    auto gate = std::make_shared<GatedStreams>(TransferStreams::of(senderNode_), stallAfter);
    StreamTransport stalling(gate, FilenameSanitizer());
    StreamTransport reporting(TransferStreams::of(receiverNode_), FilenameSanitizer(),
                              std::make_shared<SteppingClock>(TransferChunk::progressInterval));
    CancellationSource sendCancel, receiveCancel;
    // Waits that the cancellation must end, whichever side it reaches.
    auto releaseOnCancel =
        sendCancel.token().onCancel([gate] { gate->release.fail(CancellationError()); });
    Completion<void> arrived;
    std::future<void> sending;
    auto to = receiverNode_->nodeId();
    TransferTransport::Accept accept = [&](std::int64_t offset) -> asio::awaitable<void> {
      // The acceptance only starts the send and returns, so the receive goes on to take the stream
      // while the send runs beside it. The future is kept outside to be asked for its error later.
      sending =
          asio::co_spawn(runtime_.executor(),
                         stalling.send(
                             offer, file, to, offset, []() -> asio::awaitable<void> { co_return; },
                             ProgressLog().reporter(), sendCancel.token()),
                         asio::use_future);
      co_return;
    };
    TransferTransport::Progress progress = [arrived](std::int64_t held) -> asio::awaitable<void> {
      if (held > 0) arrived.complete();
      co_return;
    };
    auto receiving = asio::co_spawn(runtime_.executor(),
                                    reporting.receive(offer, senderNode_->nodeId(), destination_,
                                                      accept, progress, receiveCancel.token()),
                                    asio::use_future);
    // Both conditions are needed for a cancellation in mid-stream: the sender is held at the gate,
    // and the receiver has at least some bytes for a partial.
    runtime_.blockOn(gate->reached.wait());
    runtime_.blockOn(arrived.wait());
    (c.cancelSender ? sendCancel : receiveCancel).cancel();

    std::exception_ptr receiveError, sendError;
    try {
      // The receive ends in both cases: by its own cancellation, or because the cancelled sender
      // closed the connection.
      receiving.get();
    } catch (...) {
      receiveError = std::current_exception();
    }
    // A receiver that gave up closed the connection; the released sender's
    // next write fails on it.
    gate->release.complete();
    try {
      // Returns only because the gate no longer holds the sender; one still waiting there would
      // block this call without end. When the send was the one cancelled, its cancellation has
      // already ended that wait.
      sending.get();
    } catch (...) {
      sendError = std::current_exception();
    }
    ASSERT_TRUE(receiveError) << c.what;
    ASSERT_TRUE(sendError) << c.what;
    // Only the cancelled side has to report a cancellation; the other one sees a failed
    // connection, whose error is left open.
    EXPECT_TRUE(isCancellation(c.cancelSender ? sendError : receiveError))
        << c.what << ": " << failureText(c.cancelSender ? sendError : receiveError);
    auto kept = readBytes(partialPath(offer));
    EXPECT_GT(kept.size(), 0u) << c.what;
    // The gate let at most 3 MiB of the 8 through, so the partial cannot be longer. How much was
    // written before the end depends on timing.
    EXPECT_LE(kept.size(), stallAfter) << c.what;
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin())) << c.what;
  }
}

}  // namespace
}  // namespace vesk::test
