// Faults that only the in-memory network can stage exactly: a send stream
// that breaks while the read side stays healthy, and a connection that dies
// without a close.
#include <gtest/gtest.h>

#include "node/NodeHarness.hpp"

namespace vesk::test {

namespace {

TEST(NodeFaults, FailedWriteDropsTheChannelAndReportsThePeerOffline) {
  NodeHarness h(makeBackend("memory"));
  auto node = h.makeNode();
  auto raw = h.makeRawPeer();
  const auto& peer = raw.id;
  auto [connection, stream] = h.greet(raw, *node);

  stream.recv->stop(0);  // the peer stops reading: the node's writes fail
  try {
    h.run(node->send(ControlMessage::pong(1), peer));
    FAIL() << "send succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e.kind(), VeskError::Kind::transport);
    EXPECT_TRUE(e.text().starts_with("write to " + peer.substr(0, 12) + "\u2026 failed: "))
        << e.text();
  }
  EXPECT_FALSE(h.run(node->isConnected(peer)));
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, false, PathKind::unknown));
  EXPECT_EQ(h.run(connection->closed()).code, 0u);
}

// Every read of a control channel used to make room for a whole frame, a
// megabyte, zeroed each time: any peer could keep the strand busy with tiny
// packets, and every idle channel held that megabyte.
TEST(NodeFaults, ControlReadsAskForLittleAndStillCarryTheLargestFrame) {
  NodeHarness h(makeBackend("memory"));
  auto node = h.makeNode();
  auto raw = h.makeRawPeer();
  auto [connection, stream] = h.greet(raw, *node);
  MemoryRecvStream::largestRequest = 0;

  auto large =
      ControlMessage::failed(Uuid::random(), std::string(FrameCodec::maxFrameBytes - 120, 'x'));
  auto frame = FrameCodec().encode(large);
  ASSERT_GT(frame.size(), FrameCodec::maxFrameBytes - 100);
  h.run(stream.send->writeAll(FrameCodec().encode(ControlMessage::ping(1))));
  h.run(stream.send->writeAll(frame));
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::control(ControlMessage::ping(1), raw.id));
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::control(large, raw.id));
  EXPECT_GT(MemoryRecvStream::largestRequest.load(), 0u);
  EXPECT_LE(MemoryRecvStream::largestRequest.load(), std::size_t(64 * 1024));
}

// Connections that have not shown their stream yet are bounded per peer and
// in total; refused ones are closed at once, and room comes back as the
// waiting ones are settled.
TEST(NodeFaults, ConnectionsWaitingForTheirStreamAreBoundedPerPeerAndInTotal) {
  NodeHarness h(makeBackend("memory"));
  auto node = h.makeNode();
  // A connection whose stream shows 5 bytes of its header, then nothing; a
  // refused one may be closed before it gets that far.
  auto stall = [&](NodeHarness::RawPeer& peer) {
    auto connection = h.connectRaw(*peer.endpoint, *node, ALPN::blobs);
    auto opening = [connection]() -> asio::awaitable<peernet::BiStream> {
      peernet::BiStream stream;
      try {
        stream = co_await connection->openBi();
        co_await stream.send->writeAll(Bytes(5, 0));
      } catch (const peernet::Error&) {
      }
      co_return stream;
    };
    auto stream = h.run(opening());
    return std::pair{connection, stream};
  };
  std::vector<NodeHarness::RawPeer> peers;
  std::vector<std::pair<std::shared_ptr<peernet::Connection>, peernet::BiStream>> open;
  const std::size_t peerCount = IrohNode::maxUnready / IrohNode::maxUnreadyPerPeer;
  for (std::size_t p = 0; p < peerCount; ++p) {
    peers.push_back(h.makeRawPeer());
    for (std::size_t i = 0; i < IrohNode::maxUnreadyPerPeer; ++i) open.push_back(stall(peers[p]));
    ASSERT_TRUE(h.clock().waitForSleepers(open.size()));
    auto refused = stall(peers[p]).first;
    EXPECT_EQ(h.run(refused->closed()).code, IrohNode::closeNormal) << "peer " << p;
  }
  EXPECT_EQ(h.clock().sleeperCount(), IrohNode::maxUnready);
  for (const auto& [connection, stream] : open) EXPECT_FALSE(connection->closeInfo());

  auto newcomer = h.makeRawPeer();
  EXPECT_EQ(h.run(stall(newcomer).first->closed()).code, IrohNode::closeNormal)
      << "all together have too many";

  h.clock().advance(IrohNode::firstStreamDeadline);
  for (const auto& [connection, stream] : open) {
    EXPECT_EQ(h.run(connection->closed()).code, IrohNode::closeBadTransferHeader);
  }
  auto again = stall(newcomer).first;
  ASSERT_TRUE(h.clock().waitForSleepers(1));
  EXPECT_FALSE(again->closeInfo()) << "room again once the others were closed";
}

TEST(NodeFaults, DeadConnectionEndsTheChannelWithoutAnError) {
  NodeHarness h(makeBackend("memory"));
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);
  // Kill every connection a's endpoint knows of, as a dead link would.
  auto network = dynamic_cast<MemoryBackend*>(&h.backend());
  ASSERT_NE(network, nullptr);
  auto endpoint = network->endpointOf(*a);
  ASSERT_NE(endpoint, nullptr);
  for (auto& connection : endpoint->connections()) connection->drop();
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::presence(b->nodeId(), false, PathKind::unknown));
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::presence(a->nodeId(), false, PathKind::unknown));
}

TEST(NodeFaults, PathKindFollowsTheConnectionsRecords) {
  NodeHarness h(makeBackend("memory"));
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);
  auto network = dynamic_cast<MemoryBackend*>(&h.backend());
  auto connection = network->endpointOf(*a)->connections().front();
  connection->setPaths({peernet::PathInfo{false, "10.0.0.1:1", 5, false, true},
                        peernet::PathInfo{true, "relay:1", 40.2, true, false}});
  EXPECT_EQ(h.run(a->pathKind(b->nodeId())), PathKind::relay);
  EXPECT_EQ(h.run(a->paths(b->nodeId())),
            (std::vector<PathReport>{{PathKind::direct, "10.0.0.1:1", 5, false},
                                     {PathKind::relay, "relay:1", 40, true}}));
  connection->setPaths({});
  EXPECT_EQ(h.run(a->pathKind(b->nodeId())), PathKind::unknown);
  EXPECT_TRUE(h.run(a->paths(b->nodeId())).empty());
}

}  // namespace
}  // namespace vesk::test
