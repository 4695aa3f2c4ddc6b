// Pairing between real nodes on loopback: the offerer's link redeemed by the
// joiner, every refusal the offerer can give (logged, never told), and the
// joiner's wait ended by the answer, its timeout, a newer wait, or stop().

#include <VeskKit/ZBase32.hpp>
#include <fstream>

#include "control/ControlHarness.hpp"

namespace vesk::test {
namespace {

using M = ControlMessage;

// gtest builds this fixture anew for each test, so contacts, offers and log lines do not carry
// over from one test to the next. The harness is declared first because both devices are made from
// it while the fixture is being constructed.
class PairingTest : public ::testing::Test {
 protected:
  ControlHarness h{"loopback"};
  Device& offerer = h.device({.label = "Desk", .owner = "Olga"});
  Device& joiner = h.device({.label = "Laptop", .owner = "Jan"});

  // Turns a missing code into an exception, so that a test ends here instead of reading an empty
  // optional. A second call replaces the first link, so a test that needs an older code to stay
  // valid must not call this again.
  PairingCode link() {
    auto code = h.run(offerer.control->newPairingLink(offerer.id));
    if (!code) throw std::runtime_error("no pairing code");
    return *code;
  }
  // Keeps version, node and label, so the request still reaches the same offerer and the secret
  // alone decides the outcome.
  static PairingCode withSecret(const PairingCode& code, Bytes secret) {
    return PairingCode(code.version(), code.nodeId(), std::move(secret), code.label());
  }
  // Flips the lowest bit of the last byte: 0x07 becomes 0x06. The result differs from the real
  // secret whatever that was, while its length stays right. The secret must not be empty, since
  // back() needs a last byte.
  static PairingCode wrong(const PairingCode& code) {
    auto secret = code.secret();
    secret.back() ^= 0x01;
    return withSecret(code, secret);
  }
  // The joiner pairs; the error it fails with, or nullopt on success.
  std::optional<VeskError> join(const PairingCode& code, Duration timeout = 10s) {
    // Only a VeskError becomes a value. Any other exception passes through and fails the test, so
    // it cannot be taken for a refusal.
    try {
      h.run(joiner.control->pair(code, h.hints(*offerer.node), timeout));
      return std::nullopt;
    } catch (const VeskError& e) {
      return e;
    }
  }
  // Reads events of `device` up to its next paired event.
  NodeEvent::Paired nextPaired(Device& device) {
    // Presence events are skipped silently, since connecting publishes them around the pairing.
    // Any other event is reported as a failure, but the loop goes on, so one stray event does not
    // hide whether the paired one came.
    for (;;) {
      auto event = h.nextEvent(*device.control);
      if (auto paired = event.as<NodeEvent::Paired>()) return *paired;
      if (!event.is<NodeEvent::Presence>()) ADD_FAILURE() << describe(event);
    }
  }
  // Rebuilds how the offerer's log names a joiner: owner/label, a space, then the first 12
  // characters of the node id.
  std::string tag(const std::string& ownerAndLabel, const Device& of) {
    return ownerAndLabel + " " + of.id.substr(0, 12);
  }
  bool logged(LogLevel level, const std::string& line) { return h.log()->contains(level, line); }
  std::optional<Contact> contactOf(Device& device, const Device& peer) {
    return h.run(device.contacts->contact(peer.id));
  }
};

TEST_F(PairingTest, BothSidesStoreEachOtherAndPublishPaired) {
  const auto code = link();
  EXPECT_EQ(code.version(), 1);
  EXPECT_EQ(code.nodeId(), offerer.id);
  EXPECT_EQ(code.label(), "Olga");
  EXPECT_EQ(code.secret().size(), PairingCode::secretByteCount);
  // An offer is open exactly while this has a value. The same call after the pairing gives
  // nullopt, because a redeemed link closes its offer.
  EXPECT_TRUE(h.run(offerer.control->pairingExpiry()));

  EXPECT_EQ(join(code), std::nullopt);
  // The event carries the owner, not the device label: "Olga", where the contact's label is
  // "Desk".
  EXPECT_EQ(nextPaired(joiner), (NodeEvent::Paired{offerer.id, "Olga"}));
  EXPECT_EQ(nextPaired(offerer), (NodeEvent::Paired{joiner.id, "Jan"}));

  // The contacts are compared whole, time included, so the clock must not be moved between the
  // pairing and this reading.
  const auto now = h.clock().wallNow();
  EXPECT_EQ(contactOf(offerer, joiner), Contact(joiner.id, "Laptop", "Jan", now, std::nullopt));
  EXPECT_EQ(contactOf(joiner, offerer), Contact(offerer.id, "Desk", "Olga", now, std::nullopt));
  // Both are connected, so both record the other online.
  EXPECT_TRUE(h.run(offerer.contacts->isOnline(joiner.id)));
  EXPECT_TRUE(h.run(joiner.contacts->isOnline(offerer.id)));
  EXPECT_EQ(h.run(offerer.control->pairingExpiry()), std::nullopt);

  EXPECT_TRUE(logged(LogLevel::info, "pairing: new link, valid for 15 min"));
  EXPECT_TRUE(logged(LogLevel::info, "pairing: accepted " + tag("Jan/Laptop", joiner)));
  EXPECT_TRUE(logged(LogLevel::info, "pairing: joined Desk " + offerer.id.substr(0, 12)));
  // The secret shows in no log line, in any of its forms.
  for (const auto& entry : h.log()->entries()) {
    EXPECT_EQ(entry.message.find(ZBase32::encode(code.secret())), std::string::npos);
    EXPECT_EQ(entry.message.find(toHex(code.secret())), std::string::npos);
  }
}

TEST_F(PairingTest, AWrongSecretIsRefusedAndTheRightOneStillWorks) {
  const auto code = link();
  EXPECT_EQ(join(wrong(code)), VeskError::pairFailed());
  EXPECT_TRUE(
      logged(LogLevel::notice, "pairing: refused " + tag("Jan/Laptop", joiner) + ": wrongSecret"));
  // A refusal has to leave both sides without a contact, the joiner as well as the offerer.
  EXPECT_EQ(h.run(joiner.contacts->contacts()).size(), 0u);
  EXPECT_EQ(h.run(offerer.contacts->contacts()).size(), 0u);

  // The failed attempt did not use up the offer, so the same link still pairs.
  EXPECT_EQ(join(code), std::nullopt);
  EXPECT_TRUE(contactOf(offerer, joiner));
  EXPECT_TRUE(contactOf(joiner, offerer));
}

TEST_F(PairingTest, TheSameSecretWorksOnce) {
  const auto code = link();
  EXPECT_EQ(join(code), std::nullopt);
  // The reason logged is noOffer, not wrongSecret: the first success removed the offer, so there
  // is nothing left to compare the secret with.
  EXPECT_EQ(join(code), VeskError::pairFailed());
  EXPECT_TRUE(
      logged(LogLevel::notice, "pairing: refused " + tag("Jan/Laptop", joiner) + ": noOffer"));
}

TEST_F(PairingTest, ARequestExactlyAtExpiryIsExpiredThenThereIsNoOffer) {
  // Read before the link is made and with the clock standing still, so made + lifetime is the very
  // instant at which the offer expires.
  const auto made = h.clock().wallNow();
  const auto code = link();
  // The end of the lifetime is exclusive: with the clock at made + 15 min the request is already
  // too late.
  h.clock().setWallTime(made + PairingCode::lifetime);
  EXPECT_EQ(join(code), VeskError::pairFailed());
  EXPECT_TRUE(
      logged(LogLevel::notice, "pairing: refused " + tag("Jan/Laptop", joiner) + ": expired"));
  // Refusing the expired request also dropped the offer, so the same code now meets noOffer
  // instead of expired.
  EXPECT_EQ(join(code), VeskError::pairFailed());
  EXPECT_TRUE(
      logged(LogLevel::notice, "pairing: refused " + tag("Jan/Laptop", joiner) + ": noOffer"));
  EXPECT_FALSE(contactOf(offerer, joiner));
}

TEST_F(PairingTest, TheSixthRequestInAMinuteIsRefusedEvenWithTheRightSecret) {
  const auto code = link();
  // Five refused requests fill the minute's allowance. The sixth is turned away as rateLimited
  // even though its secret is right, so a refusal counts as much as a success would.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join(wrong(code)), VeskError::pairFailed());
  EXPECT_EQ(join(code), VeskError::pairFailed());
  EXPECT_TRUE(
      logged(LogLevel::notice, "pairing: refused " + tag("Jan/Laptop", joiner) + ": rateLimited"));
  EXPECT_FALSE(contactOf(offerer, joiner));

  // A quiet minute later the offer, still usable, pairs.
  h.clock().setWallTime(h.clock().wallNow() + 61s);
  // The earlier requests are now more than a minute old, and the offer has spent only 61 s of its
  // 15 min, so neither limit stands in the way.
  EXPECT_EQ(join(code), std::nullopt);
  EXPECT_TRUE(contactOf(offerer, joiner));
}

TEST_F(PairingTest, RepeatedBeginShowsTheSameOfferUntilCancelled) {
  auto first = h.run(offerer.control->beginPairing(offerer.id));
  auto expiry = h.run(offerer.control->pairingExpiry());
  // 14 min is still inside the 15 min lifetime, so the next beginPairing must return the open
  // offer and not a new one.
  h.clock().setWallTime(h.clock().wallNow() + 14min);
  auto again = h.run(offerer.control->beginPairing(offerer.id));
  ASSERT_TRUE(first && again && expiry);
  EXPECT_EQ(again->secret(), first->secret());
  // Showing the offer again does not extend it: after 14 of 15 min, one minute is left.
  EXPECT_EQ(h.run(offerer.control->pairingExpiry()), expiry);

  offerer.control->cancelPairing();
  EXPECT_EQ(h.run(offerer.control->pairingExpiry()), std::nullopt);
  auto fresh = h.run(offerer.control->beginPairing(offerer.id));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->secret(), first->secret());
  // The withdrawn secret no longer pairs.
  EXPECT_EQ(join(*first), VeskError::pairFailed());
  // The reason is wrongSecret and not noOffer because the fresh offer is open; the withdrawn
  // secret is compared with that one.
  EXPECT_TRUE(
      logged(LogLevel::notice, "pairing: refused " + tag("Jan/Laptop", joiner) + ": wrongSecret"));
}

TEST_F(PairingTest, NewLinkReplacesTheOfferShown) {
  const auto old = link();
  const auto current = link();
  EXPECT_NE(old.secret(), current.secret());
  // The old secret is checked against the current offer and fails, without spending it: the
  // current link still pairs afterwards.
  EXPECT_EQ(join(old), VeskError::pairFailed());
  EXPECT_EQ(join(current), std::nullopt);
}

TEST_F(PairingTest, CodesThatCannotPairFailBeforeAnyRequest) {
  auto own = withSecret(link(), Bytes(10, 1));
  // An offer is open at this point, so the failure below cannot come from there being none.
  EXPECT_EQ(h.run(offerer.control->pairingExpiry()).has_value(), true);
  // Its own node.
  try {
    h.run(offerer.control->pair(own, {}, 1s));
    ADD_FAILURE() << "paired with itself";
  } catch (const VeskError& e) {
    EXPECT_EQ(e, VeskError::pairFailed());
  }
  // A node nobody can reach.
  const auto nobody = ControlHarness::unreachableId();
  PairingCode lost(1, nobody, Bytes(10, 1), "Lost");
  // The hints still lead to the offerer, but the id in the code decides who is meant. An
  // unreachable peer gives offline with that id, unlike a refusal, which gives pairFailed.
  EXPECT_EQ(join(lost), VeskError::offline(nobody));
}

TEST_F(PairingTest, AnOwnerOfWhiteSpaceIsNoOwnerAndThePairedEventShowsTheLabel) {
  auto& spaced = h.device({.label = "Tablet", .owner = " \t\n "});
  const auto code = link();
  h.run(spaced.control->pair(code, h.hints(*offerer.node), 10s));
  // The offerer's event falls back to the label, since an owner of nothing but white space counts
  // as absent and is stored as nullopt.
  EXPECT_EQ(nextPaired(offerer), (NodeEvent::Paired{spaced.id, "Tablet"}));
  auto stored = h.run(offerer.contacts->contact(spaced.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->owner(), std::nullopt);
  EXPECT_EQ(stored->label(), "Tablet");
  // The log keeps the owner as it was sent but escapes control characters: the tab becomes \x09
  // and the newline \x0a, while the spaces stay. The entry therefore remains a single line.
  EXPECT_TRUE(logged(LogLevel::info, "pairing: accepted " + tag(" \\x09\\x0a /Tablet", spaced)));
}

TEST_F(PairingTest, AnEmptyOwnerInTheAnswerIsStoredAsGivenAndPublishedAsTheLabel) {
  auto& anonymous = h.device({.label = "Server", .owner = ""});
  auto code = h.run(anonymous.control->newPairingLink(anonymous.id));
  ASSERT_TRUE(code);
  h.run(joiner.control->pair(*code, h.hints(*anonymous.node), 10s));
  // An empty owner in the answer is a value, not an absence. The event carries "" and the contact
  // stores "", whereas the offerer stores a white-space owner as nullopt.
  EXPECT_EQ(nextPaired(joiner), (NodeEvent::Paired{anonymous.id, ""}));
  auto stored = h.run(joiner.contacts->contact(anonymous.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->owner(), std::optional<std::string>(""));
}

TEST_F(PairingTest, AnswersNobodyWaitsForChangeNothing) {
  auto bare = h.bareNode();
  h.connectBare(*bare, joiner);
  h.run(bare->send(M::pairAccepted("Sly", "Mallory"), joiner.id));
  h.run(bare->send(M::pairRejected(), joiner.id));
  // The ping goes last on purpose: its pong shows that the joiner has got past the two answers
  // before it, so the empty contact list is not merely read too early.
  h.run(bare->send(M::ping(9), joiner.id));
  EXPECT_EQ(h.nextMessage(*bare, joiner.id), M::pong(9));
  EXPECT_TRUE(h.run(joiner.contacts->contacts()).empty());
}

// The joiner's side against an offerer that never answers.
class SilentOffererTest : public ::testing::Test {
 protected:
  ControlHarness h{"loopback"};
  Device& joiner = h.device({.label = "Laptop", .owner = "Jan"});
  // A node without a device's control plane around it: the test reads its messages by hand and
  // decides whether an answer is ever sent.
  std::shared_ptr<IrohNode> silent = h.bareNode();

  // Starts the pairing in the background and returns once its request has arrived, with the wait
  // still open. Only then may a test move the clock, stop the joiner or start a second pairing.
  Pending<void> startPair(Duration timeout) {
    PairingCode code(1, silent->nodeId(), Bytes(10, 7), "Silent");
    auto pending = h.spawn(joiner.control->pair(code, h.hints(*silent), timeout));
    // Once the request has arrived, the waiter and its timer are in place.
    EXPECT_EQ(h.nextEvent(*silent), NodeEvent::presence(joiner.id, true, PathKind::direct));
    const auto message = h.nextMessage(*silent, joiner.id);
    auto request = message.as<M::PairRequest>();
    EXPECT_TRUE(request && request->secret == Bytes(10, 7) && request->label == "Laptop" &&
                request->owner == "Jan");
    return pending;
  }
  static bool ready(Pending<void>& pending) {
    return pending.wait_for(0s) == std::future_status::ready;
  }
  // The 10 s are real time, not the harness clock, so a wait that nothing ends becomes an
  // exception instead of blocking the test run.
  static std::optional<VeskError> failure(Pending<void>& pending) {
    if (pending.wait_for(10s) != std::future_status::ready) throw std::runtime_error("hangs");
    try {
      pending.get();
      return std::nullopt;
    } catch (const VeskError& e) {
      return e;
    }
  }
};

TEST_F(SilentOffererTest, TheJoinerGivesUpWhenItsTimeoutEnds) {
  auto pending = startPair(1s);
  // The supervisor and the pairing timer.
  ASSERT_TRUE(h.clock().waitForSleepers(2));
  // 999 ms of the 1 s timeout wake nobody and leave 1 ms on the timer; the next step of 1 ms
  // reaches the timeout exactly.
  EXPECT_EQ(h.clock().advance(999ms), 0u);
  EXPECT_THAT(h.clock().remaining(), ::testing::Contains(Duration(1ms)));
  EXPECT_FALSE(ready(pending));
  h.clock().advance(1ms);
  EXPECT_EQ(failure(pending), VeskError::pairFailed());
}

TEST_F(SilentOffererTest, StopFailsTheWaitAtOnceAndEndsTheEvents) {
  // The timeout is an hour and the clock is not moved, so only stop() can end this wait.
  auto pending = startPair(1h);
  joiner.control->stop();
  EXPECT_EQ(failure(pending), VeskError::pairFailed());
  // What was published before stop() can still be read. After it, nullopt marks the end of the
  // events.
  EXPECT_EQ(h.nextEvent(*joiner.control),
            NodeEvent::presence(silent->nodeId(), true, PathKind::direct));
  EXPECT_EQ(h.run(joiner.control->events().next()), std::nullopt);
  // Nothing that happens later is published.
  h.run(silent->send(M::pairAccepted("Late", std::nullopt), joiner.id));
  EXPECT_EQ(h.run(joiner.control->events().next()), std::nullopt);
}

TEST_F(SilentOffererTest, ANewerPairWithTheSamePeerEndsTheEarlierWaitAndKeepsItsOwnTimer) {
  auto first = startPair(1s);
  PairingCode code(1, silent->nodeId(), Bytes(10, 8), "Silent");
  // Spawned directly because startPair would wait for another presence event and check for the
  // first secret.
  auto second = h.spawn(joiner.control->pair(code, h.hints(*silent), 1h));
  // Once the second request has arrived, the newer wait has taken the place of the first, which
  // must then fail without the clock moving.
  EXPECT_TRUE(h.nextMessage(*silent, joiner.id).is<M::PairRequest>());
  EXPECT_EQ(failure(first), VeskError::pairFailed());
  // Past the first wait's timeout, the second still waits on its own timer.
  ASSERT_TRUE(h.clock().waitForSleepers(2));
  h.clock().advance(1s);
  ASSERT_TRUE(h.clock().waitForSleepers(2));
  // 1 h less the second just passed: the second wait's timer has run on untouched by the end of
  // the first.
  EXPECT_THAT(h.clock().remaining(), ::testing::Contains(Duration(1h - 1s)));
  EXPECT_FALSE(ready(second));
  h.run(silent->send(M::pairAccepted("Silent", "Sam"), joiner.id));
  EXPECT_EQ(failure(second), std::nullopt);
  // Label and owner come from the answer, and the time is that of the acceptance, after the clock
  // was advanced.
  EXPECT_EQ(h.run(joiner.contacts->contact(silent->nodeId())),
            Contact(silent->nodeId(), "Silent", "Sam", h.clock().wallNow(), std::nullopt));
}

// After pairing, a file crosses: offer, accept, progress and verdict all
// pass through the control planes' dispatch to the engines.
TEST_F(PairingTest, AFileSentAfterPairingArrivesWhole) {
  EXPECT_EQ(join(link()), std::nullopt);
  auto file = joiner.downloads.parent_path() / "note.txt";
  std::filesystem::create_directories(file.parent_path());
  const std::string content(200'000, 'v');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is sent.
  std::ofstream(file, std::ios::binary) << content;
  std::filesystem::create_directories(offerer.downloads);

  auto sent = h.run(joiner.engine->send(file, offerer.id), 30s);
  EXPECT_EQ(sent.status().kind(), TransferStatus::Kind::completed);
  std::ifstream in(offerer.downloads / "note.txt", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(received, content);
}

// An offer the receiver's user must decide on reaches the host as an event
// of the control plane; the answer lets the transfer go on.
TEST_F(PairingTest, AnOfferThatNeedsTheUserIsPublishedAndItsAnswerHeard) {
  EXPECT_EQ(join(link()), std::nullopt);
  auto contact = *contactOf(offerer, joiner);
  // With a limit of 0 bytes, the 1000-byte photo is too large to be accepted without asking.
  contact.setAutoAcceptBytes(0);
  h.run(offerer.contacts->upsert(contact));
  auto file = joiner.downloads.parent_path() / "photo.jpg";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(1000, 'p');
  std::filesystem::create_directories(offerer.downloads);

  // Spawned and not run, because the send completes only after the offerer has answered further
  // down.
  auto sending = h.spawn(joiner.engine->send(file, offerer.id));
  std::optional<NodeEvent::IncomingTransfer> incoming;
  // Other events, such as the paired one from the join above, are passed over; an error event ends
  // the test at once.
  while (!incoming) {
    auto event = h.nextEvent(*offerer.control);
    if (auto offer = event.as<NodeEvent::IncomingTransfer>()) incoming = *offer;
    ASSERT_FALSE(event.is<NodeEvent::Error>()) << describe(event);
  }
  EXPECT_EQ(incoming->from, joiner.id);
  EXPECT_EQ(incoming->offer.name, "photo.jpg");
  h.run(offerer.engine->respond(incoming->offer.transferId, true));
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(sending.get().status().kind(), TransferStatus::Kind::completed);
  // The prompt's lapse timer is never cancelled: let it run out, so that it
  // does not outlive the test holding the clock.
  h.clock().advance(TransferEngine::decisionTimeout);
}

}  // namespace
}  // namespace vesk::test
