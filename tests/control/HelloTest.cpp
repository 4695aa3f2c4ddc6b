// Greetings: each connection is greeted once from each side, a contact's
// hello updates its stored label and owner by the trimming rules, and a new
// label or owner is sent to every connected peer.

#include "control/ControlHarness.hpp"

namespace vesk::test {
namespace {

using M = ControlMessage;

class HelloTest : public ::testing::Test {
 protected:
  ControlHarness h{"memory"};
  Device& a = h.device({.label = "Laptop", .owner = "Anna"});

  // The device handles messages in order: once it has answered this ping,
  // everything sent before has been handled.
  void sync(IrohNode& bare) {
    h.run(bare.send(M::ping(77), a.id));
    EXPECT_EQ(h.nextMessage(bare, a.id), M::pong(77));
  }
  Contact stored(const std::string& id) {
    auto contact = h.run(a.contacts->contact(id));
    if (!contact) throw std::runtime_error("no contact");
    return *contact;
  }
};

TEST_F(HelloTest, AContactsHelloUpdatesItByTheTrimmingRules) {
  // Sorting first, the contact is never dialled by the device.
  auto bare = h.bareNode(Sorts::before, a.id);
  h.storeContact(a, bare->nodeId(), "Old", "Olga");
  h.connectBare(*bare, a, "Old");

  struct Case {
    std::string label;
    std::optional<std::string> owner;
    std::int64_t protocolVersion;
    std::string storedLabel;
    std::optional<std::string> storedOwner;
  };
  const Case cases[] = {
      // Only spaces and tabs: the stored label stays.
      {" \t ", std::nullopt, 3, "Old", "Olga"},
      // Kept exactly as sent, leading space and all.
      {" Spaced", std::nullopt, 3, " Spaced", "Olga"},
      // The owner is trimmed of white space and line breaks.
      {"Desk", " Ben \n", 3, "Desk", "Ben"},
      // An owner of white space only leaves the stored one; the version is
      // not looked at.
      {"Desk", " \n\t", 99, "Desk", "Ben"},
      {"\t", "Cara", -1, "Desk", "Cara"},
  };
  for (const auto& c : cases) {
    h.run(bare->send(M::hello(c.label, c.owner, c.protocolVersion), a.id));
    // Greeted once on this connection: the next message is the pong.
    sync(*bare);
    auto contact = stored(bare->nodeId());
    EXPECT_EQ(contact.label(), c.storedLabel) << "label " << c.label;
    EXPECT_EQ(contact.owner(), c.storedOwner) << "label " << c.label;
  }
}

TEST_F(HelloTest, AStrangersHelloChangesNoContactAndIsAnsweredOncePerConnection) {
  auto stranger = h.bareNode();
  h.connectBare(*stranger, a);
  h.run(stranger->send(M::hello("Again", "Eve"), a.id));
  sync(*stranger);
  EXPECT_TRUE(h.run(a.contacts->contacts()).empty());

  // A new connection is greeted again.
  stranger->disconnect(a.id);
  EXPECT_EQ(h.nextEvent(*a.control),
            NodeEvent::presence(stranger->nodeId(), false, PathKind::unknown));
  EXPECT_EQ(h.nextEvent(*stranger), NodeEvent::presence(a.id, false, PathKind::unknown));
  h.connectBare(*stranger, a);
}

TEST_F(HelloTest, NewLabelAndOwnerReachEveryConnectedPeerAndUnchangedOnesNothing) {
  auto first = h.bareNode();
  auto second = h.bareNode();
  h.connectBare(*first, a);
  h.connectBare(*second, a);

  h.run(a.control->setLabel("Laptop"));
  h.run(a.control->setLabel(" \n "));
  h.run(a.control->setOwner("Anna"));
  h.run(a.control->setLabel(" Desk\n"));
  h.run(a.control->setOwner("\tBen "));
  for (auto* peer : {first.get(), second.get()}) {
    EXPECT_EQ(h.nextMessage(*peer, a.id), M::hello("Desk", "Anna"));
    EXPECT_EQ(h.nextMessage(*peer, a.id), M::hello("Desk", "Ben"));
  }
}

TEST(HelloBetweenDevices, AChangedLabelOrOwnerReachesThePeersContact) {
  ControlHarness h("memory");
  auto& a = h.device({.label = "Laptop", .owner = "Anna", .run = false});
  auto& b = h.device(
      {.label = "Desk", .owner = "Ben", .sorts = Sorts::after, .than = a.id, .run = false});
  h.storeContact(a, b.id, "Stale", "Who");
  h.storeContact(b, a.id, "Stale", "Who");
  a.control->run();
  b.control->run();

  auto contactOf = [&](Device& device, const Device& peer) {
    return *h.run(device.contacts->contact(peer.id));
  };
  // The dialler greets, the acceptor greets back.
  h.waitUntil([&] { return contactOf(b, a).label() == "Laptop"; });
  h.waitUntil([&] { return contactOf(a, b).label() == "Desk"; });
  EXPECT_EQ(contactOf(b, a).owner(), "Anna");
  EXPECT_EQ(contactOf(a, b).owner(), "Ben");

  h.run(a.control->setOwner("Annika"));
  h.waitUntil([&] { return contactOf(b, a).owner() == "Annika"; });
  h.run(b.control->setLabel("Workstation"));
  h.waitUntil([&] { return contactOf(a, b).label() == "Workstation"; });
}

}  // namespace
}  // namespace vesk::test
