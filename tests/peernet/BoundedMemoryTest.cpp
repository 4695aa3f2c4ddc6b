// What strangers can fill on their own, by announcing made-up nodes: the
// address book and the record of which announcements were seen. Both stay
// bounded, forget the least recently heard first, and forgetting never lets
// an old announcement count again.

#include <gtest/gtest.h>

#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/AddressBook.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <PeerNet/detail/SenderFreshness.hpp>
#include <string>
#include <vector>

namespace peernet::detail {
namespace {

std::vector<NodeId> someNodes(std::size_t n) {
  std::vector<NodeId> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(SecretKey::generate().publicKey());
  return out;
}

asio::ip::udp::endpoint at(std::uint16_t port) {
  return {asio::ip::make_address("192.0.2.1"), port};
}

TEST(RecentMapTest, ForgetsTheLeastRecentlyUsedFirst) {
  RecentMap<std::string, int> map(2);
  map.use("a") = 1;
  map.use("b") = 2;
  map.use("a");  // now the most recent
  std::optional<std::pair<std::string, int>> forgotten;
  map.use("c", &forgotten) = 3;
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->first, "b");
  EXPECT_EQ(forgotten->second, 2);
  EXPECT_EQ(map.size(), 2u);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 1);
  EXPECT_EQ(map.find("b"), nullptr);
  // find() does not count as a use.
  map.find("a");
  map.use("d", &forgotten);
  EXPECT_EQ(forgotten->first, "a");
}

TEST(AddressBookTest, HoldsAtMostItsBoundOfNodesAndKeepsTheOnesInUse) {
  AddressBook book(4);
  auto nodes = someNodes(7);
  book.learn(nodes[0], at(1));
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    book.learn(nodes[i], at(std::uint16_t(i + 1)));
    // Node 0 is dialled between the others' announcements: it stays.
    EXPECT_EQ(book.addressesOf(nodes[0]), std::vector{at(1)});
    EXPECT_LE(book.size(), 4u);
  }
  EXPECT_EQ(book.size(), 4u);
  EXPECT_TRUE(book.addressesOf(nodes[1]).empty());  // heard from least recently
  EXPECT_EQ(book.addressesOf(nodes[6]), std::vector{at(7)});
}

TEST(AddressBookTest, KeepsEachNodesNewestAddressesFirst) {
  AddressBook book;
  auto node = someNodes(1).front();
  for (std::uint16_t p = 1; p <= AddressBook::kAddressesPerNode + 2; ++p) book.learn(node, at(p));
  book.learn(node, at(5));  // again: moves to the front, not in twice
  auto list = book.addressesOf(node);
  ASSERT_EQ(list.size(), AddressBook::kAddressesPerNode);
  EXPECT_EQ(list.front(), at(5));
  EXPECT_EQ(list[1], at(AddressBook::kAddressesPerNode + 2));
  EXPECT_EQ(std::count(list.begin(), list.end(), at(5)), 1);
}

TEST(SenderFreshnessTest, AReplayStaysRefusedAfterItsSenderIsForgotten) {
  constexpr std::uint64_t now = 1'000'000;
  SenderFreshness fresh;  // the bound the endpoint uses
  auto nodes = someNodes(SenderFreshness::kMaxSenders + 1);
  // The first sender's announcement is seen, then a newer one; then more
  // senders than are remembered announce themselves.
  ASSERT_TRUE(fresh.admit(nodes[0], now - 500, now));
  ASSERT_TRUE(fresh.admit(nodes[0], now - 400, now));
  for (std::size_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(fresh.admit(nodes[i], now + i, now));
  EXPECT_FALSE(fresh.admit(nodes[0], now - 500, now)) << "the older announcement came back";
  EXPECT_FALSE(fresh.admit(nodes[0], now - 400, now));
  // Its next announcement, and a newcomer's, still count.
  EXPECT_TRUE(fresh.admit(nodes[0], now + 5000, now + 5000));
  EXPECT_TRUE(fresh.admit(SecretKey::generate().publicKey(), now + 5001, now + 5001));
}

TEST(SenderFreshnessTest, ALiveSenderIsNeverForgotten) {
  SenderFreshness fresh(3);
  auto live = SecretKey::generate().publicKey();
  std::uint64_t t = 1000;
  ASSERT_TRUE(fresh.admit(live, t, t));
  for (int round = 0; round < 20; ++round) {
    // Strangers come and go between the live sender's announcements...
    ++t;
    ASSERT_TRUE(fresh.admit(SecretKey::generate().publicKey(), t, t));
    ++t;
    ASSERT_TRUE(fresh.admit(live, t, t));
    // ...and its own replays never count again.
    EXPECT_FALSE(fresh.admit(live, t - 1, t));
    EXPECT_FALSE(fresh.admit(live, t, t));
  }
}

TEST(SenderFreshnessTest, FutureTimestampsOfForgottenSendersCannotShutOutNewcomers) {
  SenderFreshness fresh(1);
  constexpr std::uint64_t now = 1'000'000;
  // A stranger stamps its datagrams ten minutes ahead, then is forgotten.
  ASSERT_TRUE(fresh.admit(SecretKey::generate().publicKey(), now + 600'000, now));
  ASSERT_TRUE(fresh.admit(SecretKey::generate().publicKey(), now + 1, now + 1));
  EXPECT_TRUE(fresh.admit(SecretKey::generate().publicKey(), now + 2, now + 2));
}

}  // namespace
}  // namespace peernet::detail
