/*
 * Checks the signed datagram in which a node announces its addresses or asks for another node.
 * Announcements are built in memory, encoded with the sender's secret key and decoded again. The
 * remaining tests alter the encoded bytes or exceed the address limit, and expect the decoder to
 * return nothing or the encoder to throw.
 */
#include <gtest/gtest.h>

#include <PeerNet/detail/Announcement.hpp>

namespace peernet::detail {
namespace {

// One address of each family, since the v6 flag decides how much of ip counts: four bytes for
// IPv4, sixteen for IPv6. Port 65535 is the top of the range and would show a port cut short.
Announcement sampleAnnouncement(const SecretKey& key) {
  Announcement a{Announcement::Type::announce, key.publicKey(), 1700000000123, {}, {}};
  AnnouncedAddress v4;
  v4.ip = {192, 168, 1, 20};
  v4.port = 4433;
  AnnouncedAddress v6;
  v6.v6 = true;
  v6.ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  v6.port = 65535;
  a.addresses = {v4, v6};
  return a;
}

TEST(AnnouncementTest, AnnouncementsAndQueriesSurviveTheRoundTrip) {
  auto key = SecretKey::generate();
  auto a = sampleAnnouncement(key);
  auto decoded = decodeAnnouncement(encodeAnnouncement(a, key));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, Announcement::Type::announce);
  EXPECT_EQ(decoded->sender, key.publicKey());
  EXPECT_EQ(decoded->timestampMs, a.timestampMs);
  EXPECT_EQ(decoded->addresses, a.addresses);

  auto target = SecretKey::generate().publicKey();
  // A query carries a target and no addresses, the reverse of the announcement above.
  Announcement q{Announcement::Type::query, key.publicKey(), 42, {}, target};
  auto dq = decodeAnnouncement(encodeAnnouncement(q, key));
  ASSERT_TRUE(dq);
  EXPECT_EQ(dq->type, Announcement::Type::query);
  EXPECT_EQ(dq->target, target);
}

TEST(AnnouncementTest, AnythingAlteredOrMalformedIsRefused) {
  auto key = SecretKey::generate();
  const auto good = encodeAnnouncement(sampleAnnouncement(key), key);
  auto other = SecretKey::generate();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Works on a copy, so good stays intact for the next case.
  auto flipped = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Takes a datagram properly signed by other and writes a different sender over it. The sender's
  // key begins at byte 5, so this offset has to follow any change to the layout.
  auto withSender = [&](const PublicKey& sender) {
    auto b = encodeAnnouncement(sampleAnnouncement(other), other);
    std::copy(sender.bytes().begin(), sender.bytes().end(), b.begin() + 5);
    return b;
  };
  std::vector<std::uint8_t> oversized = good;
  oversized.resize(kMaxAnnouncementSize + 1);
  // The offsets rely on the layout too. The sender's 32 bytes fill 5 to 36, so byte 40 falls in
  // the timestamp. The signature is the last 64 bytes, which makes size() - 65 the low end of the
  // last port.
  const Case cases[] = {
      {"signed by another key", withSender(key.publicKey())},
      {"flipped timestamp bit", flipped(40)},
      {"flipped port bit", flipped(good.size() - 65)},
      {"flipped signature bit", flipped(good.size() - 1)},
      {"wrong magic", flipped(0)},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"trailing byte",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }()},
      {"oversized", oversized},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeAnnouncement(c.bytes)) << c.name;
}

TEST(AnnouncementTest, EncodingRefusesMoreAddressesThanTheLimit) {
  auto key = SecretKey::generate();
  auto a = sampleAnnouncement(key);
  // Fills up with copies of the first address to one above the limit, which must throw. Cut back
  // to exactly the limit, the same announcement must encode, fit the size bound and decode.
  a.addresses.resize(kMaxAnnouncedAddresses + 1, a.addresses[0]);
  EXPECT_THROW(encodeAnnouncement(a, key), std::invalid_argument);
  a.addresses.resize(kMaxAnnouncedAddresses);
  auto bytes = encodeAnnouncement(a, key);
  EXPECT_LE(bytes.size(), kMaxAnnouncementSize);
  EXPECT_TRUE(decodeAnnouncement(bytes));
}

}  // namespace
}  // namespace peernet::detail
