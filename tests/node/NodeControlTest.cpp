/*
 * Exercises a node's control channel from dialling to shutdown, checking what callers get back,
 * which events come out and how connections are closed. The parameterized tests run on both the
 * memory and the loopback backend, while the accept test at the end uses loopback alone.
 * Coroutines are driven to their end through the harness, and events are then taken from a node
 * one at a time, so an unexpected event in between fails the next comparison. Some tests pair two
 * nodes; others set a raw peer against one node, so that they can write frames by hand and look at
 * the close code.
 */
#include <gtest/gtest.h>

#include <VeskKit/Logger.hpp>
#include <algorithm>

#include "node/NodeHarness.hpp"

namespace vesk::test {
namespace {

// GoogleTest builds a new fixture for each test and parameter, so no nodes or queued events carry
// over from one test to the next.
class NodeControl : public ::testing::TestWithParam<std::string> {
 protected:
  NodeHarness h{makeBackend(GetParam())};
};

TEST_P(NodeControl, TwoNodesReportPresenceAndMessagesInOrder) {
  auto a = h.makeNode();
  auto b = h.makeNode();

  h.run(a->dialControl(b->nodeId(), h.hints(*b)));
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::presence(b->nodeId(), true, PathKind::direct));
  EXPECT_TRUE(h.run(a->isConnected(b->nodeId())));
  EXPECT_EQ(h.run(a->connectedPeers()), std::vector<std::string>{b->nodeId()});
  EXPECT_EQ(h.run(a->pathKind(b->nodeId())), PathKind::direct);
  auto reports = h.run(a->paths(b->nodeId()));
  ASSERT_FALSE(reports.empty());
  // Several paths may be reported, but exactly one of them may be marked as selected.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const PathReport& r) { return r.isSelected; }),
            1);

  const std::vector<ControlMessage> messages = {ControlMessage::hello("Desk", std::string("Ana")),
                                                ControlMessage::ping(1), ControlMessage::ping(2),
                                                ControlMessage::complete(Uuid::random())};
  // Each send finishes before the next begins, which fixes the order that the receiving side is
  // held to below.
  for (const auto& message : messages) h.run(a->send(message, b->nodeId()));

  // The receiver must announce the peer before it delivers the first message from it, even though
  // all four messages were sent before this event is read.
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::presence(a->nodeId(), true, PathKind::direct));
  for (const auto& message : messages) {
    EXPECT_EQ(h.nextEvent(*b), NodeEvent::control(message, a->nodeId()));
  }
  EXPECT_TRUE(h.run(b->isConnected(a->nodeId())));

  // And back, on the same channel.
  h.run(b->send(ControlMessage::pong(2), a->nodeId()));
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::control(ControlMessage::pong(2), b->nodeId()));
}

// An unchanged channel id shows that the second dial did not replace the connection. The ping
// afterwards shows that the channel kept is a working one, which equal ids alone would not prove.
TEST_P(NodeControl, DialingAConnectedPeerAgainChangesNothing) {
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);
  auto before = h.run(a->channelId(b->nodeId()));
  h.run(a->dialControl(b->nodeId(), {}));
  EXPECT_EQ(h.run(a->channelId(b->nodeId())), before);
  h.run(a->send(ControlMessage::ping(5), b->nodeId()));
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::control(ControlMessage::ping(5), a->nodeId()));
}

TEST_P(NodeControl, OperationsFailClearlyWithoutAChannelOrEndpoint) {
  auto idle = h.makeNode(NodeHarness::allAlpns(), nullptr, /*start=*/false);
  auto peer = peernet::SecretKey::generate().publicKey().toString();
  auto header = TransferHeader{Uuid::random(), 0};

  // The call is stored as a function and made inside the try block, so an error is caught whether
  // it is thrown by the call itself or while the coroutine runs.
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> call;
    VeskError expected;
  };
  // A coroutine lambda keeps its captures in the lambda object and not in the coroutine's own
  // frame. The vector holds these objects until each run has ended, so the captures stay valid
  // while a call is suspended.
  const std::vector<Case> cases = {
      {"dial before start", [&] { return idle->dialControl(peer, {}); },
       VeskError::transport("dialControl before start")},
      {"open before start",
       [&]() -> asio::awaitable<void> {
         // openTransfer yields a result, so a small coroutine awaits it and drops the value to fit
         // the table's awaitable<void>.
         auto opening = idle->openTransfer(peer, header);
         co_await std::move(opening);
       },
       VeskError::transport("openTransfer before start")},
      {"send without channel", [&] { return idle->send(ControlMessage::ping(1), peer); },
       VeskError::offline(peer)},
  };
  for (const auto& c : cases) {
    try {
      h.run(c.call());
      ADD_FAILURE() << c.what << " succeeded";
    } catch (const VeskError& e) {
      EXPECT_EQ(e, c.expected) << c.what << ": " << e.what();
    }
  }
  // Queries, unlike the operations above, do not throw on a node that was never started: they
  // answer with empty lists, an unknown path or false.
  EXPECT_TRUE(h.run(idle->localAddresses()).empty());
  EXPECT_EQ(h.run(idle->pathKind(peer)), PathKind::unknown);
  EXPECT_TRUE(h.run(idle->paths(peer)).empty());
  idle->disconnect(peer);  // nothing to end
  EXPECT_FALSE(h.run(idle->isConnected(peer)));

  auto node = h.makeNode();
  EXPECT_FALSE(h.run(node->localAddresses()).empty());
  // The node is started here, so the id check is what fails and not the missing endpoint. Each
  // error carries the id exactly as it was passed in, upper-case letters included.
  const std::vector<Case> started = {
      {"dial invalid id", [&] { return node->dialControl("not-a-node-id", {}); },
       VeskError::invalidNodeId("not-a-node-id")},
      {"dial upper-case id", [&] { return node->dialControl(std::string(64, 'A'), {}); },
       VeskError::invalidNodeId(std::string(64, 'A'))},
      {"open invalid id",
       [&]() -> asio::awaitable<void> {
         auto opening = node->openTransfer("xyz", header);
         co_await std::move(opening);
       },
       VeskError::invalidNodeId("xyz")},
  };
  for (const auto& c : started) {
    try {
      h.run(c.call());
      ADD_FAILURE() << c.what << " succeeded";
    } catch (const VeskError& e) {
      EXPECT_EQ(e, c.expected) << c.what << ": " << e.what();
    }
  }
}

TEST_P(NodeControl, DialToAnUnreachablePeerFailsOfflineAndLogsWhy) {
  auto sink = std::make_shared<CapturingLogSink>();
  // Installed before the dial, so that the line written when it fails is captured; it has to stay
  // in scope until the entries are read.
  ScopedLogSink scoped(sink);
  auto node = h.makeNode();
  // This node provides a well-formed id but is never started, so nothing answers for it.
  auto absent = h.makeNode(NodeHarness::allAlpns(), nullptr, /*start=*/false);
  try {
    h.run(node->dialControl(absent->nodeId(), {"127.0.0.1:9"}), 20s);
    FAIL() << "dial succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::offline(absent->nodeId()));
  }
  EXPECT_FALSE(h.run(node->isConnected(absent->nodeId())));
  // The error can only say offline; the log says why.
  const std::string prefix =
      "vesk/control/1 connection to " + absent->nodeId().substr(0, 12) + " failed: ";
  auto entries = sink->entries();
  // The size comparison requires some text after "failed: ", so a line that ends at the prefix,
  // without a cause, does not count.
  auto line = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
    return entry.level == LogLevel::notice && entry.message.starts_with(prefix) &&
           entry.message.size() > prefix.size();
  });
  EXPECT_NE(line, entries.end()) << "no line with the cause";
}

// The second start must return normally and leave the addresses as they were; a new bind on
// another port would change the list.
TEST_P(NodeControl, StartTwiceBindsOnce) {
  auto node = h.makeNode();
  auto before = h.run(node->localAddresses());
  h.run(node->start());
  EXPECT_EQ(h.run(node->localAddresses()), before);
}

TEST_P(NodeControl, BindFailureIsReportedAndNothingIsStored) {
  auto options = h.backend().options(nullptr);
  options.bind =
      [](asio::any_io_executor, peernet::SecretKey, std::vector<std::string>,
         std::optional<asio::ip::udp::endpoint>,
         peernet::EndpointOptions) -> asio::awaitable<std::shared_ptr<peernet::Endpoint>> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // error is therefore raised when the bind is awaited, as from a real endpoint, and not at the
    // call.
    throw peernet::Error(peernet::Error::Kind::bind, "address in use");
    co_return nullptr;
  };
  auto node = h.makeNode(NodeHarness::allAlpns(), &options, /*start=*/false);
  try {
    h.run(node->start());
    FAIL() << "start succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::transport("bind failed: address in use"));
  }
  // After the failed start the node must answer as one that has no endpoint.
  EXPECT_TRUE(h.run(node->localAddresses()).empty());
}

// The newest connection wins: a second control connection from the same peer
// replaces the first, which is closed with code 0, and no offline event is
// reported for it.
TEST_P(NodeControl, NewestIncomingConnectionFromAPeerWins) {
  auto node = h.makeNode();
  auto raw = h.makeRawPeer();
  const auto& peer = raw.id;

  auto [first, firstStream] = h.greet(raw, *node);
  // Kept to show later that the replacement has an id of its own, and that closing by this older
  // id leaves the new channel alone.
  auto firstId = h.run(node->channelId(peer));

  auto second = h.connectRaw(*raw.endpoint, *node, ALPN::control);
  auto secondStream = h.run(second->openBi());
  h.run(secondStream.send->writeAll(frame(ControlMessage::ping(2))));
  // The peer was already online, yet the replacement is announced with a second online event.
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, true, PathKind::direct));

  // Seen from the raw peer's side, byPeer means that the node closed the connection, as an
  // application close and not as a network failure.
  auto closed = h.run(first->closed());
  EXPECT_EQ(closed.kind, peernet::CloseInfo::Kind::application);
  EXPECT_TRUE(closed.byPeer);
  EXPECT_EQ(closed.code, 0u);
  EXPECT_EQ(closed.reason, "");
  // Next comes the second channel's message: no offline event in between.
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::control(ControlMessage::ping(2), peer));
  EXPECT_NE(h.run(node->channelId(peer)), firstId);
  EXPECT_FALSE(second->closeInfo().has_value());

  // An old channel id no longer closes anything.
  h.run(node->closeControl(peer, *firstId));
  EXPECT_TRUE(h.run(node->isConnected(peer)));
  // Closing by the current id does end the channel, and unlike the replacement it is reported as
  // offline.
  h.run(node->closeControl(peer, *h.run(node->channelId(peer))));
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, false, PathKind::unknown));
  EXPECT_EQ(h.run(second->closed()).code, 0u);
}

TEST_P(NodeControl, DialedConnectionReplacesTheIncomingOne) {
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);  // a dialled b
  auto incomingId = h.run(b->channelId(a->nodeId()));

  h.run(b->dialControl(a->nodeId(), h.hints(*a)));  // b already has a channel: no-op
  EXPECT_EQ(h.run(b->channelId(a->nodeId())), incomingId);

  // a drops its channel without telling b (disconnect), then b dials anew.
  a->disconnect(b->nodeId());
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::presence(b->nodeId(), false, PathKind::unknown));
  // Both offline events are awaited before b dials again. While b still held its old channel, the
  // dial would be a no-op, as it was above.
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::presence(a->nodeId(), false, PathKind::unknown));
  h.run(b->dialControl(a->nodeId(), h.hints(*a)));
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::presence(a->nodeId(), true, PathKind::direct));
  h.run(b->send(ControlMessage::ping(9), a->nodeId()));
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::presence(b->nodeId(), true, PathKind::direct));
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::control(ControlMessage::ping(9), b->nodeId()));
}

// The bytes go onto the stream as they are, length prefix included. Without an error the stream is
// expected to end cleanly, with messages and then offline.
struct BadStream {
  const char* name;
  Bytes bytes;
  std::optional<VeskError> error;  // reported before the offline event
};

TEST_P(NodeControl, ReadJobEndsTheChannelOnBadInputOrEndOfStream) {
  // The three frames are joined into a single write, so the reader has to find the frame
  // boundaries by the prefixes and not by how the data arrives.
  Bytes three;
  for (std::uint32_t seq : {1u, 2u, 3u}) {
    auto f = frame(ControlMessage::ping(seq));
    three.insert(three.end(), f.begin(), f.end());
  }
  Bytes notJson = prefix(5);
  for (char c : std::string("hello")) notJson.push_back(static_cast<std::uint8_t>(c));
  // The prefix announces 2,000,000 bytes but only 100 follow, so the error has to come from the
  // length itself and not from a body that was read in full.
  Bytes oversize = prefix(2'000'000);
  oversize.resize(oversize.size() + 100, 'x');

  // 1,048,577 is 1024 × 1024 + 1. No payload follows that prefix, yet the expected error is the
  // frame size and not an early end of the stream.
  const std::vector<BadStream> cases = {
      {"three frames then finish", three, std::nullopt},
      {"prefix of 2,000,000", oversize, VeskError::frameTooLarge(2'000'000)},
      {"prefix of 1,048,577", prefix(1'048'577), VeskError::frameTooLarge(1'048'577)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its channel, so each gets a new node and peer, and no event of one case can
    // be mistaken for the next one's.
    auto node = h.makeNode();
    auto raw = h.makeRawPeer();
    const auto& peer = raw.id;
    auto connection = h.connectRaw(*raw.endpoint, *node, ALPN::control);
    auto stream = h.run(connection->openBi());
    // The node may close the connection as soon as it has read a bad prefix, while this side is
    // still writing or finishing. A failure here is therefore allowed, and the events below decide
    // the test.
    h.runIgnoringFailure(stream.send->writeAll(c.bytes));
    h.runIgnoringFailure(stream.send->finish());

    EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, true, PathKind::direct));
    if (!c.error) {
      for (std::uint32_t seq : {1u, 2u, 3u}) {
        EXPECT_EQ(h.nextEvent(*node), NodeEvent::control(ControlMessage::ping(seq), peer));
      }
    } else {
      EXPECT_EQ(h.nextEvent(*node), NodeEvent::error(*c.error));
    }
    EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, false, PathKind::unknown));
    EXPECT_FALSE(h.run(node->isConnected(peer)));
    // Code 0 is expected in every case: bad input is told to the node's own user through an event,
    // not to the peer through the close code.
    EXPECT_EQ(h.run(connection->closed()).code, 0u);
  }
}

TEST_P(NodeControl, UndecodablePayloadIsReportedAsMalformedAfterEarlierMessages) {
  auto node = h.makeNode();
  auto raw = h.makeRawPeer();
  const auto& peer = raw.id;
  auto connection = h.connectRaw(*raw.endpoint, *node, ALPN::control);
  auto stream = h.run(connection->openBi());
  Bytes bytes = frame(ControlMessage::ping(1));
  auto junk = prefix(5);
  bytes.insert(bytes.end(), junk.begin(), junk.end());
  // Four characters here and the closing brace below make the five bytes that the prefix
  // announces. The frame is thus complete, and it fails because its string is never closed, not
  // because data is missing.
  for (char c : std::string("{\"ty")) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.push_back('}');
  h.run(stream.send->writeAll(bytes));

  EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, true, PathKind::direct));
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::control(ControlMessage::ping(1), peer));
  auto event = h.nextEvent(*node);
  ASSERT_TRUE(event.is<NodeEvent::Error>()) << describe(event);
  // Only the kind is compared, so the wording of the decoding error may change without breaking
  // the test.
  EXPECT_EQ(event.as<NodeEvent::Error>()->error.kind(), VeskError::Kind::malformedFrame);
  EXPECT_EQ(h.nextEvent(*node), NodeEvent::presence(peer, false, PathKind::unknown));
}

TEST_P(NodeControl, UnknownAlpnIsClosedWithCodeOneAndReportsNothing) {
  // The node offers a third protocol so that the handshake succeeds and the
  // routing, not the handshake, has to refuse it.
  auto alpns = NodeHarness::allAlpns();
  alpns.push_back("vesk/control/2");
  auto node = h.makeNode(alpns);
  auto key = peernet::SecretKey::generate();
  // The raw endpoint offers the control protocol as well, so that the same endpoint and key can
  // make the valid connection further down.
  auto raw = h.makeRaw({"vesk/control/2", std::string(ALPN::control)}, key);

  // The refusal can show up in two ways, as the close of a finished connection or as an error from
  // the dial. Both are brought into one value, so the checks below hold for either order.
  std::optional<peernet::CloseInfo> closed;
  try {
    auto stray = h.connectRaw(*raw, *node, "vesk/control/2");
    closed = h.run(stray->closed());
  } catch (const peernet::Error& e) {
    // The refusal may overtake the end of the handshake on the dialling side.
    closed = e.close();
  }
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->byPeer);
  EXPECT_EQ(closed->code, 1u);
  EXPECT_EQ(closed->reason, "unknown alpn");

  // The next event is about the next connection: nothing was reported.
  auto control = h.connectRaw(*raw, *node, ALPN::control);
  auto stream = h.run(control->openBi());
  h.run(stream.send->writeAll(frame(ControlMessage::ping(1))));
  EXPECT_EQ(h.nextEvent(*node),
            NodeEvent::presence(key.publicKey().toString(), true, PathKind::direct));
}

TEST_P(NodeControl, ConcurrentSendsNeverInterleaveFrames) {
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);
  // Large frames, so that a write waits for flow control midway.
  constexpr int count = 24;
  std::vector<Pending<void>> sends;
  for (int i = 0; i < count; ++i) {
    // Every label is different: i = 0 gives 200,000 times 'a' and then "0", i = 23 gives 200,000
    // times 'x' and then "23". Mixed frames would break the decoding or the count of labels.
    auto label = std::string(200'000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    // Spawned without waiting for the result, so that many sends are under way on one channel at
    // once.
    sends.push_back(h.spawn(a->send(ControlMessage::hello(label, std::nullopt), b->nodeId())));
  }
  // A set, because the order in which concurrent sends arrive is not fixed. A message delivered
  // twice would leave fewer than 24 labels.
  std::set<std::string> labels;
  for (int i = 0; i < count; ++i) {
    auto event = h.nextEvent(*b);
    ASSERT_TRUE(event.is<NodeEvent::Control>()) << describe(event).substr(0, 200);
    auto hello = event.as<NodeEvent::Control>()->message.as<ControlMessage::Hello>();
    ASSERT_NE(hello, nullptr);
    labels.insert(hello->label);
  }
  EXPECT_EQ(labels.size(), static_cast<std::size_t>(count));
  // Collected after the messages have been read, so the sends are left to overlap; each one must
  // also have ended without an error.
  for (auto& send : sends) send.get();
}

TEST_P(NodeControl, DisconnectEndsTheChannelOnBothSides) {
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);
  a->disconnect(b->nodeId());
  // disconnect is a plain call with nothing to await, yet the very next query must already see the
  // peer as gone.
  EXPECT_FALSE(h.run(a->isConnected(b->nodeId())));
  EXPECT_EQ(h.nextEvent(*a), NodeEvent::presence(b->nodeId(), false, PathKind::unknown));
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::presence(a->nodeId(), false, PathKind::unknown));
  try {
    // A send after the channel has ended fails with the same offline error as a send to a peer
    // that was never connected.
    h.run(a->send(ControlMessage::ping(1), b->nodeId()));
    FAIL() << "send succeeded";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::offline(b->nodeId()));
  }
}

TEST_P(NodeControl, ShutdownClosesChannelsWithoutPresenceAndFinishesTheStream) {
  auto a = h.makeNode();
  auto b = h.makeNode();
  h.connect(*a, *b);
  h.run(a->shutdown());
  // The stream's very next result is its end. An offline event for b, which disconnect would have
  // reported, would appear here instead and fail the test.
  EXPECT_EQ(h.run(a->events().next()), std::nullopt);
  EXPECT_TRUE(h.run(a->localAddresses()).empty());
  EXPECT_FALSE(h.run(a->isConnected(b->nodeId())));
  // The peer sees its channel end.
  EXPECT_EQ(h.nextEvent(*b), NodeEvent::presence(a->nodeId(), false, PathKind::unknown));
  h.run(a->shutdown());  // twice is harmless
}

// A handshake that fails on the node's side is an error event; the node goes
// on accepting.
TEST(NodeAccept, AFailedIncomingHandshakeIsReportedAsAcceptFailed) {
  auto log = std::make_shared<CapturingLogSink>();
  ScopedLogSink capture(log);
  NodeHarness h(makeBackend("loopback"));
  auto node = h.makeNode();
  // The raw endpoint offers just a protocol that the node does not, so the two sides have none in
  // common and the handshake itself fails. An unknown protocol that the node does offer gets as
  // far as routing instead.
  auto raw = h.makeRaw({"vesk/other/1"});
  EXPECT_THROW(h.connectRaw(*raw, *node, "vesk/other/1"), peernet::Error);
  auto event = h.nextEvent(*node);
  auto error = event.as<NodeEvent::Error>();
  ASSERT_NE(error, nullptr) << describe(event);
  EXPECT_EQ(error->error.kind(), VeskError::Kind::transport);
  // The text goes on with the dialler's port, which differs from run to run, so the comparison
  // stops at the colon after the address.
  EXPECT_TRUE(error->error.text().starts_with("accept failed: incoming handshake from 127.0.0.1:"))
      << error->error.text();
  EXPECT_NE(error->error.text().find("TLS alert 120"), std::string::npos) << error->error.text();
  // The endpoint's own line says the same, in the system log.
  auto entries = log->entries();
  // Searched for among all entries, since other lines may be logged around it.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.level == LogLevel::notice && e.category == "PeerNet" &&
           e.message.starts_with("incoming handshake from 127.0.0.1:") &&
           e.message.find("TLS alert 120") != std::string::npos;
  }));

  // A new peer with the usual protocols completes a control connection, which shows that the
  // accept loop outlived the failed handshake.
  auto peer = h.makeRawPeer();
  h.greet(peer, *node);
}

// The parameter itself serves as the suffix of the test name, so a failure names its backend, as
// in Backends/NodeControl.StartTwiceBindsOnce/memory. GoogleTest accepts only letters, digits and
// underscores there, which a new backend's name has to respect.
INSTANTIATE_TEST_SUITE_P(Backends, NodeControl, ::testing::Values("memory", "loopback"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vesk::test
