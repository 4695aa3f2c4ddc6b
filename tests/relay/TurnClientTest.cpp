// The TURN client's state machine against a scripted server, on explicit
// time points.

#include <gtest/gtest.h>

#include <PeerNet/detail/ChannelData.hpp>
#include <PeerNet/detail/TurnClient.hpp>
#include <relay/FakeTurnServer.hpp>

namespace peernet::test {
namespace {

using namespace std::chrono_literals;
using detail::TurnClient;
using Bytes = std::vector<std::uint8_t>;
using Kind = TurnClient::Event::Kind;
using Drop = TurnClient::Drop;

// The relayed address shares the server's IP and differs only in its port. kPeer and kStranger are
// the reverse, with the same port on different IPs, so telling them apart depends on the address.
// kMapped is the client as seen from outside its NAT.
const asio::ip::udp::endpoint kServer(asio::ip::make_address("192.0.2.1"), 3478);
const asio::ip::udp::endpoint kRelayed(asio::ip::make_address("192.0.2.1"), 50000);
const asio::ip::udp::endpoint kMapped(asio::ip::make_address("198.51.100.7"), 40000);
const asio::ip::udp::endpoint kPeer(asio::ip::make_address("203.0.113.9"), 60000);
const asio::ip::udp::endpoint kStranger(asio::ip::make_address("203.0.113.66"), 60000);
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse";

// Plays the network by hand: a test takes datagrams out of the client, lets the fake server parse
// them and build the answers, and passes those to receive(). Nothing here opens a socket or reads
// a clock. Time moves only through the time points a test hands over, so each timer can be hit
// exactly.
class TurnClientTest : public ::testing::Test {
 protected:
  // One hour past the clock's epoch, so t0 is never equal to a default-constructed time point.
  TurnClient::TimePoint t0{std::chrono::hours(1)};
  FakeTurnServer server{kUser, kPassword};

  // Only the password can be overridden. A client given another one disagrees with the fixture's
  // server, which keeps kPassword.
  std::unique_ptr<TurnClient> client(std::string password = kPassword) {
    return std::make_unique<TurnClient>(
        TurnClient::Options{kServer, "turn.test:3478", kUser, std::move(password)});
  }

  // The one datagram the client has to send.
  std::unique_ptr<FakeTurnServer::Request> sent(TurnClient& c) {
    // Takes everything queued, so a datagram has to be examined through the returned request. The
    // count is an EXPECT because gtest's ASSERT macros need a void function. With an empty queue
    // the test is marked failed and the server gets an empty datagram, which avoids calling
    // front() on an empty vector.
    auto out = c.takeOutgoing();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return server.take({});
    return server.take(out.front());
  }

  // Drains the event queue as it reads, so a second call reports only what happened since the
  // first.
  std::vector<Kind> kinds(TurnClient& c) {
    std::vector<Kind> out;
    for (auto& e : c.takeEvents()) out.push_back(e.kind);
    return out;
  }

  // Through the challenge to an allocation at t0.
  std::unique_ptr<TurnClient> allocatedClient(std::uint32_t lifetime = 600) {
    // Two round trips: a bare Allocate is answered with a 401 that supplies realm and nonce, then
    // the authenticated one succeeds. The last step discards the events of the allocation, so a
    // test that starts here sees only its own. The lifetime decides when the first refresh falls
    // due, at half its value.
    auto c = client();
    c->allocate(t0);
    auto first = sent(*c);
    c->receive(server.challenge(*first, 401, "turn.test", "n1"), t0);
    auto second = sent(*c);
    EXPECT_TRUE(second->authenticated());
    c->receive(server.allocated(*second, kRelayed, kMapped, lifetime), t0);
    EXPECT_EQ(c->state(), TurnClient::State::allocated);
    c->takeEvents();
    return c;
  }

  // Needs an allocated client with nothing queued and no earlier permission for kPeer, since it
  // counts exactly two datagrams and two events. The answers are given in the order of the
  // requests, which fixes the order of the events. It is void so that ASSERT can stop before
  // out[1] is read from a short queue.
  void bindPeer(TurnClient& c, TurnClient::TimePoint now) {
    c.bindChannel(kPeer, now);
    auto out = c.takeOutgoing();
    ASSERT_EQ(out.size(), 2u);  // CreatePermission, ChannelBind
    auto perm = server.take(out[0]);
    auto bind = server.take(out[1]);
    ASSERT_EQ(perm->method(), STUN_CREATEPERMISSION);
    ASSERT_EQ(bind->method(), STUN_CHANNELBIND);
    c.receive(server.success(*perm), now);
    c.receive(server.success(*bind), now);
    EXPECT_EQ(kinds(c), (std::vector<Kind>{Kind::permitted, Kind::channelBound}));
  }
};

TEST_F(TurnClientTest, AllocatesWithTheLongTermCredentialsOfTheChallenge) {
  auto c = client();
  c->allocate(t0);
  auto first = sent(*c);
  EXPECT_EQ(first->method(), STUN_ALLOCATE);
  EXPECT_FALSE(first->authenticated());
  // The protocol number sits in the top byte of the attribute, followed by three reserved bytes.
  // UDP is 17, so the word is 0x11000000.
  EXPECT_EQ(first->u32(STUN_ATTRIBUTE_REQUESTED_TRANSPORT), 17u << 24);
  EXPECT_EQ(first->u32(STUN_ATTRIBUTE_LIFETIME), 600u);

  c->receive(server.challenge(*first, 401, "turn.test", "nonce-1"), t0);
  auto second = sent(*c);
  // The fake server checked MESSAGE-INTEGRITY with the long-term key.
  EXPECT_TRUE(second->authenticated());
  EXPECT_EQ(second->text(STUN_ATTRIBUTE_USERNAME), kUser);
  EXPECT_EQ(second->text(STUN_ATTRIBUTE_REALM), "turn.test");
  EXPECT_EQ(second->text(STUN_ATTRIBUTE_NONCE), "nonce-1");
  EXPECT_EQ(c->state(), TurnClient::State::allocating);

  // The server grants 300 s although 600 were asked for. The client has to adopt the granted
  // value, because its refresh timer is derived from it.
  c->receive(server.allocated(*second, kRelayed, kMapped, 300), t0);
  EXPECT_EQ(c->state(), TurnClient::State::allocated);
  EXPECT_EQ(c->relayedAddress(), kRelayed);
  EXPECT_EQ(c->reflexiveAddress(), kMapped);
  EXPECT_EQ(c->lifetime(), 300s);
  auto events = c->takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::allocated);
  EXPECT_EQ(events[0].address, kRelayed);
  EXPECT_EQ(events[1].kind, Kind::reflexive);
  EXPECT_EQ(events[1].address, kMapped);
}

// The waits double from 500 ms: 0.5, 1, 2, 4, 8 and 16 s, which puts the seventh and last send at
// 31.5 s. The final wait is 16 times the first one, 8 s, and ends at 39.5 s. Each deadline is also
// tried 1 ms early to show that nothing leaves before it.
TEST_F(TurnClientTest, RetransmitsOnRfcTimersThenFails) {
  auto c = client();
  c->allocate(t0);
  auto original = c->takeOutgoing();
  ASSERT_EQ(original.size(), 1u);
  // Sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s; gives up at 39.5 s.
  for (auto at : {500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}) {
    ASSERT_EQ(c->nextTimeout(), t0 + at);
    c->onTimeout(t0 + at - 1ms);
    EXPECT_TRUE(c->takeOutgoing().empty());
    c->onTimeout(t0 + at);
    auto again = c->takeOutgoing();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], original[0]);  // the same transaction
  }
  ASSERT_EQ(c->nextTimeout(), t0 + 39500ms);
  c->onTimeout(t0 + 39500ms);
  EXPECT_TRUE(c->takeOutgoing().empty());
  EXPECT_EQ(c->state(), TurnClient::State::failed);
  EXPECT_EQ(c->failure(), "TURN server turn.test:3478 did not answer Allocate");
  // No deadline at all means the failed client has nothing left to wake up for.
  EXPECT_EQ(c->nextTimeout(), std::nullopt);
}

TEST_F(TurnClientTest, ErrorAnswersBecomeClearFailures) {
  struct Case {
    int code;
    // Whether the error answers the second, authenticated request. The 401 case needs this, since
    // a 401 to the first request is just the challenge. The 442 case shows that other errors end
    // the attempt at once, without a challenge.
    bool afterChallenge;
    std::string failure;
  };
  const Case cases[] = {
      {401, true, "TURN server turn.test:3478 refused our credentials (401 Unauthorized)"},
      {486, true,
       "TURN server turn.test:3478 refused the allocation (486 Allocation Quota Reached)"},
      {508, true, "TURN server turn.test:3478 refused the allocation (508 Insufficient Capacity)"},
      {442, false,
       "TURN server turn.test:3478 refused the allocation (442 Unsupported Transport Protocol)"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.code);
    auto c = client();
    c->allocate(t0);
    auto req = sent(*c);
    if (k.afterChallenge) {
      c->receive(server.challenge(*req, 401, "turn.test", "n"), t0);
      req = sent(*c);
    }
    c->receive(server.error(*req, k.code), t0);
    EXPECT_EQ(c->state(), TurnClient::State::failed);
    EXPECT_EQ(c->failure(), k.failure);
    // The failure text is meant to be shown, so it must not contain the password.
    EXPECT_EQ(c->failure().find(kPassword), std::string::npos);
    // Exactly one event and no further datagram: an error answer is final and starts no retry.
    EXPECT_EQ(kinds(*c), std::vector<Kind>{Kind::failed});
    EXPECT_TRUE(c->takeOutgoing().empty());
  }
}

TEST_F(TurnClientTest, AWrongPasswordIsRefusedByTheServersCheck) {
  auto c = client("wrong password");
  c->allocate(t0);
  auto first = sent(*c);
  c->receive(server.challenge(*first, 401, "turn.test", "n"), t0);
  auto second = sent(*c);
  // The server computes MESSAGE-INTEGRITY from its own password, so the client's value does not
  // match. Its second 401 comes after credentials were sent, and the client must take it as a
  // refusal. Treating it as another challenge would repeat the same exchange without end.
  EXPECT_EQ(second->status, STUN_VALIDATION_UNAUTHORIZED);
  c->receive(server.challenge(*second, 401, "turn.test", "n"), t0);
  EXPECT_EQ(c->failure(), "TURN server turn.test:3478 refused our credentials (401 Unauthorized)");
}

TEST_F(TurnClientTest, AStaleNonceIsReplacedAndTheRequestSentAgain) {
  auto c = client();
  c->allocate(t0);
  auto first = sent(*c);
  c->receive(server.challenge(*first, 401, "turn.test", "n1"), t0);
  auto second = sent(*c);
  // 438 rejects only the nonce, not the credentials. The client stays in the same operation and
  // repeats the request with the nonce that came with the error.
  c->receive(server.challenge(*second, 438, "turn.test", "n2"), t0);
  auto third = sent(*c);
  EXPECT_TRUE(third->authenticated());
  EXPECT_EQ(third->text(STUN_ATTRIBUTE_NONCE), "n2");
  c->receive(server.allocated(*third, kRelayed, kMapped, 600), t0);
  EXPECT_EQ(c->state(), TurnClient::State::allocated);

  // And on a refresh.
  c->onTimeout(t0 + 300s);
  auto refresh = sent(*c);
  // The nonce learned while allocating is kept for later requests, so a refresh normally needs no
  // challenge of its own.
  EXPECT_EQ(refresh->text(STUN_ATTRIBUTE_NONCE), "n2");
  c->receive(server.challenge(*refresh, 438, "turn.test", "n3"), t0 + 300s);
  auto again = sent(*c);
  EXPECT_EQ(again->method(), STUN_REFRESH);
  EXPECT_EQ(again->text(STUN_ATTRIBUTE_NONCE), "n3");
  // Another 600 s granted at t0 + 300 s makes the next refresh due at t0 + 600 s, the time used
  // below.
  c->receive(server.success(*again, 600), t0 + 300s);
  EXPECT_EQ(c->state(), TurnClient::State::allocated);

  // A server that keeps calling every nonce stale is given up on.
  c->onTimeout(t0 + 600s);
  // The first pass answers the refresh itself and the other three answer its repeats, each time
  // with a new nonce, n10 to n13. The fourth 438 in a row ends it. sent() expects one datagram per
  // pass, so giving up earlier would fail the test too.
  for (int i = 0; i < 4; ++i) {
    auto r = sent(*c);
    c->receive(server.challenge(*r, 438, "turn.test", "n" + std::to_string(10 + i)), t0 + 600s);
  }
  EXPECT_EQ(c->state(), TurnClient::State::failed);
  EXPECT_EQ(c->failure(),
            "TURN server turn.test:3478 refused to refresh our allocation (438 Stale Nonce)");
}

TEST_F(TurnClientTest, RefreshesAtHalfTheLifetimeAndFailsWhenTheServerForgotUs) {
  auto c = allocatedClient(600);
  ASSERT_EQ(c->nextTimeout(), t0 + 300s);
  c->onTimeout(t0 + 299s);
  EXPECT_TRUE(c->takeOutgoing().empty());
  c->onTimeout(t0 + 300s);
  auto refresh = sent(*c);
  EXPECT_EQ(refresh->method(), STUN_REFRESH);
  EXPECT_TRUE(refresh->authenticated());
  EXPECT_EQ(refresh->u32(STUN_ATTRIBUTE_LIFETIME), 600u);
  // The refresh is granted only 120 s, counted from the answer at t0 + 300 s. Half of that is 60
  // s, so the next one is due at t0 + 360 s.
  c->receive(server.success(*refresh, 120), t0 + 300s);
  EXPECT_EQ(c->lifetime(), 120s);
  ASSERT_EQ(c->nextTimeout(), t0 + 360s);

  c->onTimeout(t0 + 360s);
  auto next = sent(*c);
  // 437 to a refresh means the server has no such allocation. The relayed address is then useless
  // and must be cleared, or callers would go on advertising it.
  c->receive(server.error(*next, 437), t0 + 360s);
  EXPECT_EQ(c->state(), TurnClient::State::failed);
  EXPECT_EQ(c->failure(),
            "TURN server turn.test:3478 no longer holds our allocation (437 Allocation Mismatch)");
  EXPECT_EQ(c->relayedAddress(), std::nullopt);
}

TEST_F(TurnClientTest, PermissionsAndChannelsAreRenewedBeforeTheyLapse) {
  // An hour's lifetime moves the allocation's own refresh to 30 minutes, out of the way of the
  // shorter timers. TURN permissions last 5 minutes and channel bindings 10, so renewing at 4 and
  // 8 leaves time for retransmissions.
  auto c = allocatedClient(3600);
  bindPeer(*c, t0);
  EXPECT_EQ(c->channelFor(kPeer), detail::kFirstChannel);

  // Permission at 4 minutes, channel at 8; the allocation at 30.
  ASSERT_EQ(c->nextTimeout(), t0 + 4min);
  c->onTimeout(t0 + 4min);
  auto perm = sent(*c);
  EXPECT_EQ(perm->method(), STUN_CREATEPERMISSION);
  EXPECT_EQ(perm->peer()->address(), kPeer.address());
  c->receive(server.success(*perm), t0 + 4min);

  // The permission renewed at 4 minutes is due again at 8, together with the channel. One
  // onTimeout() therefore has to serve both, the permission first.
  ASSERT_EQ(c->nextTimeout(), t0 + 8min);
  c->onTimeout(t0 + 8min);
  auto out = c->takeOutgoing();
  ASSERT_EQ(out.size(), 2u);
  auto perm2 = server.take(out[0]);
  auto rebind = server.take(out[1]);
  EXPECT_EQ(perm2->method(), STUN_CREATEPERMISSION);
  EXPECT_EQ(rebind->method(), STUN_CHANNELBIND);
  // The channel number fills the upper 16 bits of the attribute. A renewal must repeat the same
  // number for the same peer, because a server rejects a peer bound to one channel when it asks
  // for another.
  EXPECT_EQ(rebind->u32(STUN_ATTRIBUTE_CHANNEL_NUMBER), std::uint32_t(detail::kFirstChannel) << 16);
  EXPECT_EQ(rebind->peer(), kPeer);
  c->receive(server.success(*perm2), t0 + 8min);
  c->receive(server.success(*rebind), t0 + 8min);
  EXPECT_TRUE(c->takeEvents().empty());  // no second channelBound
  // After both renewals at 8 minutes the permission is due at 12, the channel at 16 and the
  // allocation at 30. The earliest one wins.
  EXPECT_EQ(c->nextTimeout(), t0 + 12min);
}

TEST_F(TurnClientTest, WrapsAsSendIndicationUntilTheChannelIsBound) {
  auto c = allocatedClient();
  Bytes payload{1, 2, 3, 4, 5};
  EXPECT_EQ(c->wrap(kPeer, payload), std::nullopt);  // no permission

  c->permit(kPeer.address(), t0);
  auto perm = sent(*c);
  // The permission request is still unanswered here, yet wrap() already produces an indication:
  // asking for the permission is enough, and data need not wait for a round trip.
  auto indication = c->wrap(kPeer, payload);
  ASSERT_TRUE(indication);
  auto sentIndication = server.take(*indication);
  EXPECT_EQ(sentIndication->status, STUN_VALIDATION_SUCCESS);
  EXPECT_EQ(sentIndication->cls(), STUN_INDICATION);
  EXPECT_EQ(sentIndication->method(), STUN_IND_SEND);
  EXPECT_EQ(sentIndication->peer(), kPeer);
  EXPECT_EQ(sentIndication->text(STUN_ATTRIBUTE_DATA), std::string("\1\2\3\4\5"));
  c->receive(server.success(*perm), t0);

  // The peer's permission exists already, so this queues only a ChannelBind, where bindPeer() sees
  // two requests.
  c->bindChannel(kPeer, t0);
  auto bind = sent(*c);
  // The top two bits of the first byte tell the formats apart: 00 is STUN, 01 is ChannelData. The
  // server may not know the channel until it has confirmed it, so data sent meanwhile must keep
  // the STUN form.
  EXPECT_EQ(c->wrap(kPeer, payload)->at(0), 0x00);  // still an indication
  c->receive(server.success(*bind), t0);
  auto data = c->wrap(kPeer, payload);
  // Channel 0x4000, then the length 5, then the payload. That is 9 bytes with no padding, against
  // a full STUN message for an indication.
  EXPECT_EQ(*data, (Bytes{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}));
}

TEST_F(TurnClientTest, UntrustedDatagramsAreDroppedWithTheirReason) {
  auto c = allocatedClient();
  bindPeer(*c, t0);
  // With a lifetime of 600 s the allocation is refreshed only at 5 minutes, so at 4 the permission
  // alone is due and sent() finds one datagram.
  c->onTimeout(t0 + 4min);
  auto pending = sent(*c);  // a permission refresh, waiting for its answer

  auto good = server.success(*pending);
  auto withBadFingerprint = good;
  // FINGERPRINT is the last attribute of a STUN message, so flipping a bit in the last byte
  // damages only the checksum.
  withBadFingerprint.back() ^= 1;
  // A well-formed answer to a request this client never made.
  auto other = client();
  // The second client serves only to obtain a transaction id that the first one does not have
  // outstanding.
  other->requestBinding(t0);
  auto wrongId = server.bound(*sent(*other), kMapped);
  // These two break the length from opposite sides: here the bytes end 4 short of what the header
  // promises, below the header promises 4 more than there are. Byte 3 is the low byte of the
  // length, and adding 4 keeps it a multiple of 4 as STUN requires.
  auto truncatedStun = Bytes(good.begin(), good.end() - 4);
  auto longStunLength = good;
  longStunLength[3] += 4;
  // Same credentials as the fixture's server, so its answer differs from a genuine one only in the
  // absent FINGERPRINT.
  FakeTurnServer noFingerprints(kUser, kPassword, false);

  struct Case {
    std::string name;
    Bytes datagram;
    Drop drop;
  };
  // Some of these turn on a single number. 0xC3 begins with bits 11, which is neither format. The
  // stray-bytes case declares 1 byte, which padding could extend to 4, but 5 follow. Channel
  // 0x4001 is a valid number that nobody bound, whereas 0x5000 can never be bound.
  const std::vector<Case> cases = {
      {"empty", {}, Drop::notStun},
      {"neither STUN nor ChannelData", {0xC3, 1, 2, 3, 4, 5, 6, 7}, Drop::notStun},
      {"short ChannelData", {0x40, 0x00, 0x00}, Drop::malformed},
      {"ChannelData longer than the datagram",
       {0x40, 0x00, 0x00, 0x09, 1, 2, 3, 4},
       Drop::malformed},
      {"ChannelData with stray bytes", {0x40, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5}, Drop::malformed},
      {"ChannelData beyond the bindable numbers", {0x50, 0x00, 0x00, 0x01, 1}, Drop::malformed},
      {"ChannelData on an unbound channel", {0x40, 0x01, 0x00, 0x01, 1}, Drop::unknownChannel},
      {"STUN cut short", truncatedStun, Drop::notStun},
      {"STUN length beyond the datagram", longStunLength, Drop::notStun},
      {"bad FINGERPRINT", withBadFingerprint, Drop::malformed},
      {"no FINGERPRINT", noFingerprints.success(*pending), Drop::malformed},
      {"wrong transaction id", wrongId, Drop::unmatched},
      {"integrity under another key", server.forged(*pending), Drop::badIntegrity},
      {"no integrity", server.error(*pending, 486, false), Drop::badIntegrity},
      {"Data indication from a stranger", server.dataIndication(kStranger, {1}),
       Drop::unexpectedPeer},
      {"Data indication without data", server.dataIndication(kPeer, {1}, false), Drop::unexpected},
  };
  // All cases run against one client whose permission refresh stays open throughout. None may end
  // that transaction, not even the 486 that carries the right transaction id but no integrity, or
  // anyone able to send a datagram could cancel requests.
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Several cases share a drop reason and hence a counter, so the increase is checked, not the
    // total.
    auto before = c->dropped(k.drop);
    auto in = c->receive(k.datagram, t0 + 4min);
    EXPECT_EQ(in.kind, TurnClient::Incoming::Kind::dropped);
    EXPECT_EQ(in.drop, k.drop);
    EXPECT_EQ(c->dropped(k.drop), before + 1);
    EXPECT_EQ(c->state(), TurnClient::State::allocated);
    EXPECT_TRUE(c->takeEvents().empty());
  }
  // The genuine answer still ends the transaction; a duplicate of it is
  // then unmatched.
  EXPECT_EQ(c->receive(good, t0 + 4min).kind, TurnClient::Incoming::Kind::control);
  EXPECT_EQ(c->receive(good, t0 + 4min).drop, Drop::unmatched);
  EXPECT_EQ(c->nextTimeout(), t0 + 5min);  // the allocation's refresh: nothing is pending
}

TEST_F(TurnClientTest, RelayedDataArrivesWithItsPeer) {
  auto c = allocatedClient();
  bindPeer(*c, t0);
  struct Case {
    std::string name;
    Bytes datagram;
  };
  // ChannelData names its peer only by channel number, so the client has to look up 0x4000, while
  // the indication carries the peer's address itself. In the padded case the length says 3, and
  // the fourth byte must not reach the payload.
  const Case cases[] = {
      {"ChannelData", {0x40, 0x00, 0x00, 0x03, 7, 8, 9}},
      {"padded ChannelData", {0x40, 0x00, 0x00, 0x03, 7, 8, 9, 0}},
      {"Data indication", server.dataIndication(kPeer, {7, 8, 9})},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto in = c->receive(k.datagram, t0);
    ASSERT_EQ(in.kind, TurnClient::Incoming::Kind::data);
    EXPECT_EQ(in.peer, kPeer);
    EXPECT_EQ(Bytes(in.payload.begin(), in.payload.end()), (Bytes{7, 8, 9}));
  }
}

TEST_F(TurnClientTest, ARefusedPermissionOrChannelFailsOnlyThatPeer) {
  auto c = allocatedClient();
  c->bindChannel(kPeer, t0);
  auto out = c->takeOutgoing();
  ASSERT_EQ(out.size(), 2u);
  auto perm = server.take(out[0]);
  auto bind = server.take(out[1]);
  c->receive(server.success(*perm), t0);
  c->receive(server.error(*bind, 400), t0);
  auto events = c->takeEvents();
  ASSERT_EQ(events.size(), 2u);
  // The first event belongs to the permission, which was granted. A channel needs the permission
  // but not the reverse, so losing the channel leaves indications usable.
  EXPECT_EQ(events[1].kind, Kind::channelFailed);
  EXPECT_EQ(events[1].text,
            "TURN server turn.test:3478 refused a channel to 203.0.113.9:60000 (400 Bad request)");
  EXPECT_EQ(c->channelFor(kPeer), std::nullopt);
  EXPECT_EQ(c->wrap(kPeer, Bytes{1})->at(0), 0x00);  // a Send indication still goes

  c->permit(kStranger.address(), t0);
  auto strangerPerm = sent(*c);
  c->receive(server.error(*strangerPerm, 508), t0);
  auto refused = c->takeEvents();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, Kind::permissionFailed);
  EXPECT_EQ(refused[0].text,
            "TURN server turn.test:3478 refused a permission for 203.0.113.66 (508 Insufficient "
            "Capacity)");
  // Without a permission the server would discard the data, so nothing is wrapped. The refusal
  // concerns one address only, and the allocation stays up for other peers.
  EXPECT_EQ(c->wrap(kStranger, Bytes{1}), std::nullopt);
  EXPECT_EQ(c->state(), TurnClient::State::allocated);
}

TEST_F(TurnClientTest, PeersAskedForWhileAllocatingAreInstalledOnceAllocated) {
  auto c = client();
  c->allocate(t0);
  auto first = sent(*c);
  // Neither request can be sent before there is an allocation. The client remembers the peer and
  // issues both, permission first, when the success arrives.
  c->bindChannel(kPeer, t0);
  EXPECT_TRUE(c->takeOutgoing().empty());
  c->receive(server.challenge(*first, 401, "turn.test", "n"), t0);
  auto second = sent(*c);
  c->receive(server.allocated(*second, kRelayed, kMapped, 600), t0);
  auto out = c->takeOutgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(server.take(out[0])->method(), STUN_CREATEPERMISSION);
  EXPECT_EQ(server.take(out[1])->method(), STUN_CHANNELBIND);
}

TEST_F(TurnClientTest, CloseReleasesTheAllocation) {
  auto c = allocatedClient();
  bindPeer(*c, t0);
  c->close(t0 + 1s);
  // A Refresh with lifetime 0 is how TURN deletes an allocation. Until it is answered the client
  // is closing: it still takes the answer, but wrap() already refuses data.
  auto release = sent(*c);
  EXPECT_EQ(release->method(), STUN_REFRESH);
  EXPECT_TRUE(release->authenticated());
  EXPECT_EQ(release->u32(STUN_ATTRIBUTE_LIFETIME), 0u);
  EXPECT_EQ(c->state(), TurnClient::State::closing);
  EXPECT_EQ(c->wrap(kPeer, Bytes{1}), std::nullopt);
  c->receive(server.success(*release, 0), t0 + 1s);
  EXPECT_EQ(c->state(), TurnClient::State::closed);
  auto closed = c->takeEvents();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].kind, Kind::closed);
  EXPECT_EQ(closed[0].text, "");
  EXPECT_EQ(c->nextTimeout(), std::nullopt);
  // Before any allocation there is nothing to release.
  auto idle = client();
  // An idle client goes straight to closed, with no request and no answer to wait for.
  idle->close(t0);
  EXPECT_TRUE(idle->takeOutgoing().empty());
  EXPECT_EQ(idle->state(), TurnClient::State::closed);
}

TEST_F(TurnClientTest, BindingFindsTheReflexiveAddress) {
  auto c = client();
  c->requestBinding(t0);
  auto req = sent(*c);
  EXPECT_EQ(req->method(), STUN_BINDING);
  EXPECT_FALSE(req->authenticated());
  c->receive(server.bound(*req, kMapped), t0);
  EXPECT_EQ(c->reflexiveAddress(), kMapped);
  EXPECT_EQ(kinds(*c), std::vector<Kind>{Kind::reflexive});

  // A success without any mapped address gives the client nothing to report. Only the binding
  // fails; the state stays idle, since no allocation was ever involved.
  c->requestBinding(t0);
  auto again = sent(*c);
  c->receive(server.success(*again), t0);
  auto events = c->takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::bindingFailed);
  EXPECT_EQ(events[0].text, "STUN server turn.test:3478 answered without our address");
  EXPECT_EQ(c->state(), TurnClient::State::idle);
}

TEST_F(TurnClientTest, AnAllocationLeftBehindByANewMappingIsGivenUpAtOnce) {
  // Same IP as kMapped, with only the port changed from 40000 to 40001, so comparing addresses
  // without ports would miss the move.
  const asio::ip::udp::endpoint moved(kMapped.address(), 40001);
  auto c = allocatedClient();
  // The same mapping: nothing changes.
  c->requestBinding(t0 + 20s);
  auto same = sent(*c);
  c->receive(server.bound(*same, kMapped), t0 + 20s);
  EXPECT_EQ(c->state(), TurnClient::State::allocated);
  EXPECT_TRUE(c->takeEvents().empty());

  // The NAT gave us a new port toward the server.
  c->requestBinding(t0 + 40s);
  auto after = sent(*c);
  // A TURN server identifies an allocation by the client's address and port, so requests from the
  // new port would not reach the old one. Failing now spares the wait for the next refresh to find
  // out.
  c->receive(server.bound(*after, moved), t0 + 40s);
  EXPECT_EQ(c->state(), TurnClient::State::failed);
  EXPECT_EQ(c->failure(),
            "TURN server turn.test:3478 sees us at 198.51.100.7:40001 now, not at "
            "198.51.100.7:40000: our allocation stayed with the old address");
  EXPECT_EQ(c->relayedAddress(), std::nullopt);
  EXPECT_EQ(c->reflexiveAddress(), moved);
  // The new reflexive address is reported before the failure, and it is kept while the relayed
  // address is cleared.
  EXPECT_EQ(kinds(*c), (std::vector<Kind>{Kind::reflexive, Kind::failed}));
}

}  // namespace
}  // namespace peernet::test
