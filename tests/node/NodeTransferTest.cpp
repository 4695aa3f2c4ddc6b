/*
 * Checks how a node pairs incoming transfer connections with the waits registered by
 * expectTransfer(), on the in-memory network and on real loopback endpoints. A stream is matched
 * by the transfer id in its header and by the peer it comes from; one that matches no wait is
 * closed with code 0, and one with a bad or late header with code 2 or closeBadTransferHeader.
 * Timeouts run on the manual clock, so a test first waits until the expected timer sleeps and then
 * advances the time by hand. That sleeping timer also serves as the sign that a wait is in place
 * before a peer connects.
 */
#include <gtest/gtest.h>

#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Logger.hpp>
#include <algorithm>

#include "node/NodeHarness.hpp"

namespace vesk::test {
namespace {

// The parameter is the backend's name. Each test gets a fresh fixture, and so its own harness,
// clock and network.
class NodeTransfer : public ::testing::TestWithParam<std::string> {
 protected:
  NodeHarness h{makeBackend(GetParam())};

  // A raw peer that opens a transfer connection to `node` and writes `bytes`
  // as the start of the stream; returns the connection.
  std::shared_ptr<peernet::Connection> sendRaw(peernet::Endpoint& raw, IrohNode& node,
                                               const Bytes& bytes, bool finish = true) {
    auto connection = h.connectRaw(raw, node, ALPN::blobs);
    auto stream = h.run(connection->openBi());
    // The node may close the connection as soon as it has judged the header, so the write and the
    // finish may fail without the test being wrong. What counts is the close code, which the
    // caller checks.
    h.runIgnoringFailure(stream.send->writeAll(bytes));
    if (finish) h.runIgnoringFailure(stream.send->finish());
    streams_.push_back(stream);
    return connection;
  }

  // Waits for the connection to end and checks that the node ended it, not the raw side, so the
  // code returned is the node's verdict.
  std::uint64_t closeCode(peernet::Connection& connection) {
    auto info = h.run(connection.closed());
    EXPECT_TRUE(info.byPeer);
    return info.code;
  }

  // Keeps the raw streams alive after sendRaw() returns. Declared after h, so they are destroyed
  // before the harness shuts its nodes down.
  std::vector<peernet::BiStream> streams_;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_P(NodeTransfer, OpenedTransferIsMatchedAndCarriesBytesBothWays) {
  auto receiver = h.makeNode();
  auto sender = h.makeNode();
  h.connect(*sender, *receiver);  // the sender learns the receiver's address

  const TransferHeader header{Uuid::random(), 1234};
  Completion<void> registered;
  // The completion fires once the wait is registered. Without waiting for it the sender could
  // arrive first, and a stream nobody waits for is closed with code 0.
  auto waiting =
      h.spawn(receiver->expectTransfer(header.transferId, sender->nodeId(), 60s, {}, registered));
  h.run(registered.wait());
  auto out = h.run(sender->openTransfer(receiver->nodeId(), header));
  EXPECT_EQ(out->peer(), receiver->nodeId());
  EXPECT_EQ(out->header(), header);
  EXPECT_EQ(out->pathKind(), PathKind::direct);
  h.run(out->write(text("file bytes")));
  h.run(out->finish());

  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto [in, resumeOffset] = waiting.get();
  // The offset handed to the receiver is the one the sender put in its header.
  EXPECT_EQ(resumeOffset, 1234);
  EXPECT_EQ(in->peer(), sender->nodeId());
  EXPECT_EQ(in->header(), header);
  Bytes received;
  // An empty chunk marks the end of the sender's stream. With at most 4 bytes a read, the 10 bytes
  // of "file bytes" take at least three reads before it.
  for (;;) {
    auto chunk = h.run(in->read(std::size_t{4}));
    if (chunk.empty()) break;
    EXPECT_LE(chunk.size(), 4u);
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(received, text("file bytes"));

  // The verdict path: receiver writes back, sender reads it.
  h.run(in->write(text("ok")));
  h.run(in->finish());
  std::array<std::uint8_t, 8> buffer{};
  auto n = h.run(out->read(std::span<std::uint8_t>(buffer)));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), text("ok"));

  in->close();
  // Waiting for the close to reach the sender's side makes the write below certain to meet a
  // closed connection.
  auto info = h.run(out->connection()->closed());
  EXPECT_EQ(info.code, 0u);
  try {
    h.run(out->write(text("more")));
    FAIL() << "write on a closed channel succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e.kind(), VeskError::Kind::transport);
    EXPECT_TRUE(e.text().starts_with("transfer write failed: ")) << e.text();
  }
  // The control channel is untouched by transfers.
  EXPECT_TRUE(h.run(receiver->isConnected(sender->nodeId())));
}

TEST_P(NodeTransfer, StreamFromAnotherPeerIsClosedAndTheRightPeerStillMatches) {
  auto receiver = h.makeNode();
  auto rightKey = peernet::SecretKey::generate();
  auto wrongKey = peernet::SecretKey::generate();
  auto right = h.makeRaw(NodeHarness::allAlpns(), rightKey);
  auto wrong = h.makeRaw(NodeHarness::allAlpns(), wrongKey);
  const TransferHeader header{Uuid::random(), 0};
  auto waiting =
      h.spawn(receiver->expectTransfer(header.transferId, rightKey.publicKey().toString(), 60s));
  // The wait's 60 s timer is asleep, so the wait is in place before either peer connects.
  ASSERT_TRUE(h.clock().waitForSleepers(1));

  // The header is valid and names the awaited transfer; only the sender's identity differs. The
  // close with 0 must leave the wait pending, which the zero-length wait_for checks.
  auto impostor = sendRaw(*wrong, *receiver, header.encoded());
  EXPECT_EQ(closeCode(*impostor), 0u);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  auto genuine = sendRaw(*right, *receiver, header.encoded());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto [channel, offset] = waiting.get();
  EXPECT_EQ(channel->peer(), rightKey.publicKey().toString());
  EXPECT_EQ(offset, 0);
  // The matched connection stays open, since it now belongs to the returned channel.
  EXPECT_FALSE(genuine->closeInfo().has_value());
  EXPECT_EQ(h.clock().sleeperCount(), 0u);  // the timer ended with the wait
}

TEST_P(NodeTransfer, BadHeadersAreClosedWithCodeTwoAndTheWaiterKeepsWaiting) {
  // Installed before the node exists, so the notices counted further down are all captured.
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scoped(sink);
  auto receiver = h.makeNode();
  auto peer = h.makeRawPeer();
  auto raw = peer.endpoint;
  const TransferHeader header{Uuid::random(), 0};
  auto waiting = h.spawn(receiver->expectTransfer(header.transferId, peer.id, 60s));
  ASSERT_TRUE(h.clock().waitForSleepers(1));

  auto good = header.encoded();
  // The header is 32 bytes long, so 20 bytes followed by a finish can never become a whole one.
  // The other two cases keep the full length and spoil one byte each: byte 24 holds the version,
  // and 0x80 in byte 16 puts the offset out of range.
  auto shortHeader = Bytes(good.begin(), good.begin() + 20);
  auto wrongVersion = good;
  wrongVersion[24] = 2;
  auto hugeOffset = good;
  hugeOffset[16] = 0x80;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // All three cases run against the same node and the same pending wait, so none of them may
  // disturb it.
  for (const auto& c : {Case{"20 bytes then finish", shortHeader}, Case{"version 2", wrongVersion},
                        Case{"offset out of range", hugeOffset}}) {
    SCOPED_TRACE(c.name);
    auto connection = sendRaw(*raw, *receiver, c.bytes);
    auto info = h.run(connection->closed());
    EXPECT_EQ(info.code, 2u);
    EXPECT_EQ(info.reason, "bad transfer header");
  }
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  const auto logged = sink->entries();
  // Only notices that name this peer and go on to a cause are counted, one for each case.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [&](const auto& entry) {
                            return entry.level == LogLevel::notice &&
                                   entry.message.starts_with("closed a transfer connection from " +
                                                             peer.id.substr(0, 12) +
                                                             ": bad transfer header: ");
                          }),
            3)
      << "each with its cause";

  // After its full timeout the wait fails, and a late stream is closed with 0.
  EXPECT_EQ(h.clock().advance(59s), 0u);
  // A single entry also shows that the rejected connections left no header deadline behind. Of the
  // wait's 60 s, 59 have passed without waking it, and the last second wakes exactly one sleeper.
  EXPECT_EQ(h.clock().remaining(), std::vector<Duration>{1s});
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(h.clock().advance(1s), 1u);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  try {
    waiting.get();
    FAIL() << "wait succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::transferFailed("sender never connected"));
  }
  // This is the very header the wait was for, so only the expired wait explains the close.
  auto late = sendRaw(*raw, *receiver, good);
  EXPECT_EQ(closeCode(*late), 0u);
}

// Keep-alive stops the idle timeout, so a connection that never sends its
// header would hold a job of the node for ever.
TEST_P(NodeTransfer, AConnectionThatNeverCompletesItsHeaderIsClosedAtTheDeadline) {
  auto receiver = h.makeNode();
  auto raw = h.makeRaw();
  const auto header = TransferHeader{Uuid::random(), 0}.encoded();
  struct Case {
    const char* name;
    std::size_t sent;
  };
  for (auto c : {Case{"one byte", 1}, Case{"20 of 32 bytes", 20}}) {
    SCOPED_TRACE(c.name);
    // The stream is left unfinished: a finish would tell the node at once that the header is
    // short, and the deadline would not be tested.
    auto connection =
        sendRaw(*raw, *receiver, Bytes(header.begin(), header.begin() + c.sent), /*finish=*/false);
    // The deadline's timer must be asleep before the clock moves, or it would start counting only
    // after the advance.
    ASSERT_TRUE(h.clock().waitForSleepers(1));
    EXPECT_EQ(h.clock().advance(IrohNode::firstStreamDeadline - 1ms), 0u);
    EXPECT_EQ(h.clock().remaining(), std::vector<Duration>{1ms}) << "the deadline has not come";
    EXPECT_FALSE(connection->closeInfo());
    h.clock().advance(1ms);
    auto info = h.run(connection->closed());
    EXPECT_EQ(info.code, IrohNode::closeBadTransferHeader);
    EXPECT_EQ(info.reason, "bad transfer header");
    // No timer may be left over, or the next round's waitForSleepers(1) could be satisfied by the
    // old one.
    EXPECT_EQ(h.clock().sleeperCount(), 0u);
  }
  // A header that arrives in time stops its deadline.
  auto late = sendRaw(*raw, *receiver, header);
  // Nobody waits for this transfer, so a complete header leads to code 0 and not to the bad-header
  // code.
  EXPECT_EQ(closeCode(*late), 0u);
  EXPECT_EQ(h.clock().sleeperCount(), 0u);
}

TEST_P(NodeTransfer, StreamWithoutAWaiterIsClosedWithCodeZero) {
  auto receiver = h.makeNode();
  auto raw = h.makeRaw();
  // The header is well formed but its random id has no wait, which is a normal close and not a
  // header error.
  auto early = sendRaw(*raw, *receiver, TransferHeader{Uuid::random(), 0}.encoded());
  EXPECT_EQ(closeCode(*early), 0u);
}

TEST_P(NodeTransfer, ASecondWaitForTheSameTransferReplacesTheFirst) {
  auto receiver = h.makeNode();
  auto rawPeer = h.makeRawPeer();
  auto raw = rawPeer.endpoint;
  const auto& peer = rawPeer.id;
  const TransferHeader header{Uuid::random(), 7};

  auto first = h.spawn(receiver->expectTransfer(header.transferId, peer, 60s));
  ASSERT_TRUE(h.clock().waitForSleepers(1));
  // Same id and same peer, but 30 s in place of 60, so that the clock can tell which wait's timer
  // is left.
  auto second = h.spawn(receiver->expectTransfer(header.transferId, peer, 30s));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  try {
    first.get();
    FAIL() << "the replaced wait succeeded";
  } catch (const VeskError& e) {
    // A replaced wait fails with a VeskError, whereas one cancelled by its own token throws
    // CancellationError.
    EXPECT_EQ(e, VeskError::transferCancelled());
  }
  ASSERT_TRUE(h.clock().waitForSleepers(1));
  EXPECT_EQ(h.clock().remaining(), std::vector<Duration>{30s});  // the second wait's

  sendRaw(*raw, *receiver, header.encoded(), /*finish=*/false);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  // The offset of 7 from the header arrives at the second wait, so the replacement took over the
  // match and not just the timer.
  EXPECT_EQ(second.get().second, 7);
}

TEST_P(NodeTransfer, CancellingAWaitRemovesIt) {
  auto receiver = h.makeNode();
  auto peer = h.makeRawPeer();
  auto raw = peer.endpoint;
  const TransferHeader header{Uuid::random(), 0};
  CancellationSource source;
  auto waiting = h.spawn(receiver->expectTransfer(header.transferId, peer.id, 60s, source.token()));
  // Cancelling only after the timer sleeps makes sure that a registered wait is being removed, not
  // one that has yet to begin.
  ASSERT_TRUE(h.clock().waitForSleepers(1));
  source.cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), CancellationError);
  EXPECT_EQ(h.clock().sleeperCount(), 0u);
  // The stream would have matched the cancelled wait; code 0 shows that the node no longer knows
  // of it.
  auto late = sendRaw(*raw, *receiver, header.encoded());
  EXPECT_EQ(closeCode(*late), 0u);
}

TEST_P(NodeTransfer, OpenTransferToAnUnknownPeerFailsOffline) {
  auto sender = h.makeNode();
  // No endpoint was ever bound with this key, and the sender has no address for it.
  auto stranger = peernet::SecretKey::generate().publicKey().toString();
  try {
    // Allows 20 s of real time in place of the usual 10, since the dial has to fail by itself.
    h.run(sender->openTransfer(stranger, TransferHeader{Uuid::random(), 0}), 20s);
    FAIL() << "open succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::offline(stranger));
  }
}

// Shutdown fails the pending wait, finishes the stream, and is bounded by one
// second of the node's clock even though the endpoint's close never returns.
TEST_P(NodeTransfer, ShutdownIsBoundedAndFailsPendingWaits) {
  // A shared pointer that does not own the clock: its deleter does nothing, because the harness
  // owns the clock. The clock must therefore outlive the node.
  auto options = h.backend().options(std::shared_ptr<Clock>(&h.clock(), [](Clock*) {}));
  // The memory backend supplies a binder and the loopback backend leaves it empty, so the latter
  // falls back to the library's own bind.
  auto inner = options.bind
                   ? options.bind
                   : EndpointBinder([](asio::any_io_executor executor, peernet::SecretKey key,
                                       std::vector<std::string> alpns,
                                       std::optional<asio::ip::udp::endpoint> address,
                                       peernet::EndpointOptions endpointOptions) {
                       return peernet::Endpoint::bind(std::move(executor), std::move(key),
                                                      std::move(alpns), address, endpointOptions);
                     });
  // A shared slot that the binder fills when the node starts. Copies of the binder all point to
  // the same slot, so the test can reach the endpoint later and release it.
  auto wrapped = std::make_shared<std::shared_ptr<NeverClosingEndpoint>>();
  // The coroutine reads its captures after it has been suspended, so the function object must stay
  // alive until the bind completes.
  options.bind = [inner, wrapped](asio::any_io_executor executor, peernet::SecretKey key,
                                  std::vector<std::string> alpns,
                                  std::optional<asio::ip::udp::endpoint> address,
                                  peernet::EndpointOptions endpointOptions)
      -> asio::awaitable<std::shared_ptr<peernet::Endpoint>> {
    auto binding =
        inner(std::move(executor), std::move(key), std::move(alpns), address, endpointOptions);
    auto endpoint = co_await std::move(binding);
    *wrapped = std::make_shared<NeverClosingEndpoint>(endpoint);
    co_return *wrapped;
  };
  auto node = h.makeNode(NodeHarness::allAlpns(), &options);
  auto peer = peernet::SecretKey::generate().publicKey().toString();
  auto waiting = h.spawn(node->expectTransfer(Uuid::random(), peer, 60s));
  ASSERT_TRUE(h.clock().waitForSleepers(1));

  // Spawned, not run: shutdown cannot finish until the test advances the clock, and run() would
  // block this thread until its limit.
  auto stopping = h.spawn(node->shutdown());
  // The pending wait has to fail before any time has passed on the node's clock, so it does not
  // depend on the endpoint's close.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  try {
    waiting.get();
    FAIL() << "wait succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::transferCancelled());
  }
  // Only the shutdown's own timer sleeps now; the close never returns.
  ASSERT_TRUE(h.clock().waitForSleepers(1));
  EXPECT_EQ(h.clock().remaining(), std::vector<Duration>{1s});
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  // The bound is tested from both sides: at 999 ms nothing wakes and shutdown is still running,
  // and 1 ms more wakes its one timer and lets it return.
  EXPECT_EQ(h.clock().advance(999ms), 0u);
  EXPECT_EQ(h.clock().remaining(), std::vector<Duration>{1ms});
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(h.clock().advance(1ms), 1u);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  stopping.get();
  // The event stream ends after shutdown, so a reader gets an empty result and is not left
  // hanging.
  EXPECT_EQ(h.run(node->events().next()), std::nullopt);

  // After shutdown nothing waits.
  EXPECT_THROW(h.run(node->expectTransfer(Uuid::random(), peer, 60s)), VeskError);
  (*wrapped)->release();  // lets the abandoned close end, so nothing leaks
}

// Runs each test once per backend. The parameter itself becomes the last part of the test's name,
// so the values must be distinct and made of characters that GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Backends, NodeTransfer, ::testing::Values("memory", "loopback"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vesk::test
