/*
 * Checks the path of an address record from local addresses to a signed DHT item and back.
 * recordOf picks and orders addresses, encodeAddressRecord turns the record into bencoded bytes,
 * signedPart builds the message that gets signed, and openAddressItem checks an item before it
 * gives the record back. Encoder and decoder are held to the same limits: what one refuses to
 * write, the other refuses to read. The tests need no network; they build records, raw byte
 * strings and signed items by hand and look at the results.
 */
#include <gtest/gtest.h>

#include <PeerNet/detail/DhtDirectory.hpp>

#include "peernet/RecordPrinter.hpp"

namespace peernet::detail {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// make_address throws on text that is not an IP address, so a typo in a test address shows up as
// an exception and not as an odd endpoint.
udp::endpoint ep(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

// Fills each field and has both an IPv4 and an IPv6 direct address, so a round trip of it covers
// both address lengths.
AddressRecord sample() {
  return {{ep("203.0.113.7", 4433), ep("2001:db8::1", 4433)},
          {ep("198.51.100.9", 50000)},
          "turn.example.net:3478"};
}

TEST(AddressRecordTest, RoundTripsAndStaysSmall) {
  // A full record, an empty one and one with a single address: empty lists and an empty server
  // text must come back as empty, not as an error.
  for (const auto& r : {sample(), AddressRecord{}, AddressRecord{{ep("10.0.0.2", 1)}, {}, {}}}) {
    auto bytes = encodeAddressRecord(r);
    EXPECT_LE(bytes.size(), kMaxRecordSize);
    EXPECT_EQ(decodeAddressRecord(bytes), r);
  }
  // The largest record the counts allow still fits a DHT item.
  AddressRecord big;
  // IPv6 addresses take 18 bytes with their port against 6 for IPv4, so they make the worst case
  // for size. The port changes with i to keep the entries distinct.
  for (int i = 0; i < int(kMaxRecordDirect); ++i) big.direct.push_back(ep("2001:db8::5", 1000 + i));
  for (int i = 0; i < int(kMaxRecordRelayed); ++i)
    big.relayed.push_back(ep("2001:db8::9", 2000 + i));
  big.turnServer = std::string(kMaxRecordServerText, 'x');
  auto bytes = encodeAddressRecord(big);
  EXPECT_LE(bytes.size(), kMaxRecordSize);
  EXPECT_EQ(decodeAddressRecord(bytes), big);
  // An IPv4 address in IPv6 form goes out in its one short form.
  AddressRecord mapped{{ep("::ffff:192.0.2.1", 9)}, {}, {}};
  EXPECT_EQ(decodeAddressRecord(encodeAddressRecord(mapped))->direct,
            std::vector{ep("192.0.2.1", 9)});
}

// The encoder throws std::invalid_argument for a caller's bad record, while the decoder returns an
// empty optional for bad bytes. The records here break one limit each: one entry too many in
// either list, port 0, the unspecified address, a space in the server text, or one character too
// many in it.
TEST(AddressRecordTest, RefusesToEncodeWhatItWouldNotDecode) {
  AddressRecord tooMany;
  tooMany.direct.assign(kMaxRecordDirect + 1, ep("192.0.2.1", 1));
  AddressRecord tooManyRelayed;
  tooManyRelayed.relayed.assign(kMaxRecordRelayed + 1, ep("192.0.2.1", 1));
  for (const auto& r :
       {tooMany, tooManyRelayed, AddressRecord{{ep("192.0.2.1", 0)}, {}, {}},
        AddressRecord{{ep("0.0.0.0", 5)}, {}, {}}, AddressRecord{{}, {}, "turn host:1"},
        AddressRecord{{}, {}, std::string(kMaxRecordServerText + 1, 'x')}})
    EXPECT_THROW(encodeAddressRecord(r), std::invalid_argument);
}

// Writes a bencoded string, its length in decimal, a colon, then the bytes: "abc" becomes "3:abc".
std::string str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
// The length 6 is given because the literal holds a zero byte, at which the constructor without a
// length would stop. The port is in network order: 0x01bb is 443.
const std::string v4 = std::string("\xc0\x00\x02\x01\x01\xbb", 6);  // 192.0.2.1:443

// Feeds hand-written bencoding to the decoder. A good record is a dictionary with the keys d, r
// and v in sorted order, where s may stand between r and v. The cases spell out the bytes because
// the encoder could not produce them.
TEST(AddressRecordTest, RejectsEveryMalformedItem) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Ten zero bytes, ff ff, then the IPv4 address and port make 18 bytes, the right length for an
  // IPv6 entry. The length check alone would let it through, so the decoder has to look at the
  // address itself.
  std::string mapped =
      std::string(10, '\0') + "\xff\xff" + std::string("\xc0\x00\x02\x01\x01\xbb", 6);
  // Must stay above kMaxRecordDirect: if that limit is raised to nine or more, this list becomes a
  // valid one and its case fails.
  std::string nineAddresses;
  for (int i = 0; i < 9; ++i) nineAddresses += str(v4);
  const Case cases[] = {
      {"empty", ""},
      {"not a dict", "li1ee"},
      {"no version", "d1:dle1:rlee"},
      {"another version", "1:dle1:rle1:vi2ee"},
      {"version as text", "d1:dle1:rle1:v1:1e"},
      {"no direct list", "d1:rle1:vi1ee"},
      {"no relayed list", "d1:dle1:vi1ee"},
      {"an unknown key", "d1:dle1:rle1:vi1e1:xi0ee"},
      {"direct not a list", "d1:d" + str(v4) + "1:rle1:vi1ee"},
      {"an address not a string", "d1:dli1ee1:rle1:vi1ee"},
      {"five bytes", "d1:dl" + str(v4.substr(0, 5)) + "e1:rle1:vi1ee"},
      {"seven bytes", "d1:dl" + str(v4 + "x") + "e1:rle1:vi1ee"},
      {"seventeen bytes", "d1:dl" + str(std::string(17, '\1')) + "e1:rle1:vi1ee"},
      {"IPv4 in IPv6 form", "d1:dl" + str(mapped) + "e1:rle1:vi1ee"},
      {"port zero", "d1:dl" + str(std::string("\xc0\x00\x02\x01\0\0", 6)) + "e1:rle1:vi1ee"},
      {"unspecified address", "d1:dl" + str(std::string("\0\0\0\0\1\1", 6)) + "e1:rle1:vi1ee"},
      {"too many direct", "d1:dl" + nineAddresses + "e1:rle1:vi1ee"},
      {"too many relayed", "d1:dle1:rl" + str(v4) + str(v4) + str(v4) + "e1:vi1ee"},
      {"empty server text", "d1:dle1:rle1:s0:1:vi1ee"},
      {"server text with a space", "d1:dle1:rle1:s3:a b1:vi1ee"},
      {"server text too long", "d1:dle1:rle1:s" + str(std::string(256, 'x')) + "1:vi1ee"},
      {"server text not a string", "d1:dle1:rle1:si1e1:vi1ee"},
      {"keys out of order", "d1:rle1:dle1:vi1ee"},
      {"a key twice", "d1:dle1:dle1:rle1:vi1ee"},
      {"leading zero", "d1:dle1:rle1:vi01ee"},
      {"trailing bytes", "d1:dle1:rle1:vi1eex"},
      {"truncated", "d1:dle1:rle1:vi1e"},
      {"nested too deep", "d1:dlle1:rle1:vi1ee"},
      {"oversized", "d1:dle1:rle1:s" + str(std::string(1000, 'x')) + "1:vi1ee"},
  };
  // The well-formed neighbour of the cases, so each fails for its own fault.
  ASSERT_TRUE(decodeAddressRecord("d1:dl" + str(v4) + "e1:rle1:vi1ee"));
  for (const auto& c : cases) EXPECT_FALSE(decodeAddressRecord(c.bytes)) << c.what;
}

// The order of the result comes from the kind of address, not from the input: mapped first, then
// reflexive, then local. The link-local address is left out, and so is loopback unless the second
// argument asks for it. The reflexive address in ::ffff: form equals the plain one before it, so
// it appears once. Two of the three relays are kept in input order, and turnServer is the text of
// the first.
TEST(AddressRecordTest, RecordOfPrefersWhatADistantPeerCanUse) {
  using Kind = LocalAddress::Kind;
  std::vector<LocalAddress> addresses = {
      {Kind::local, ep("192.168.1.5", 4000), {}},
      {Kind::local, ep("127.0.0.1", 4000), {}},
      {Kind::local, ep("fe80::1", 4000), {}},
      {Kind::relay, ep("198.51.100.9", 50000), "turn.example.net:3478"},
      {Kind::reflexive, ep("203.0.113.7", 4000), "stun.example.net:3478"},
      {Kind::mapped, ep("203.0.113.7", 4001), "192.168.1.1"},
      {Kind::reflexive, ep("::ffff:203.0.113.7", 4000), "turn.example.net:3478"},
      {Kind::relay, ep("198.51.100.10", 50002), "other.example.net:3478"},
      {Kind::relay, ep("198.51.100.11", 50004), "third.example.net:3478"},
  };
  auto r = recordOf(addresses, false);
  EXPECT_EQ(r.direct, (std::vector{ep("203.0.113.7", 4001), ep("203.0.113.7", 4000),
                                   ep("192.168.1.5", 4000)}));
  EXPECT_EQ(r.relayed, (std::vector{ep("198.51.100.9", 50000), ep("198.51.100.10", 50002)}));
  EXPECT_EQ(r.turnServer, "turn.example.net:3478");
  // With loopback allowed it still comes last, behind the addresses that reach further.
  EXPECT_EQ(recordOf(addresses, true).direct.back(), ep("127.0.0.1", 4000));

  std::vector<LocalAddress> many;
  // The ports differ, so these are twenty distinct addresses and it is the cap, not the removal of
  // duplicates, that shortens the list.
  for (int i = 0; i < 20; ++i) many.push_back({Kind::local, ep("10.0.0.1", 1000 + i), {}});
  auto capped = recordOf(many, false);
  EXPECT_EQ(capped.direct.size(), kMaxRecordDirect);
  // What recordOf returns has to stay within the encoder's limits, or publishing it would throw.
  EXPECT_NO_THROW(encodeAddressRecord(capped));
}

TEST(AddressRecordTest, OpensOnlyItemsTheNodeSigned) {
  auto key = SecretKey::generate();
  auto other = SecretKey::generate();
  auto value = encodeAddressRecord(sample());
  // Signs with k but names claimed as the key, so a case can make the two disagree. The signature
  // covers salt, sequence number and value; a case that changes one of them afterwards leaves it
  // stale.
  auto signedBy = [&](const SecretKey& k, const PublicKey& claimed, std::string salt,
                      std::int64_t seq) {
    SignedItem item;
    item.key = claimed.bytes();
    item.salt = salt;
    item.seq = seq;
    item.value = value;
    auto message = signedPart(salt, seq, value);
    item.signature =
        k.sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    return item;
  };
  // The reference item, which must open. The cases below start from its salt and sequence number,
  // so a refusal is due to what they change.
  auto good = signedBy(key, key.publicKey(), std::string(kAddressRecordSalt), 7);
  EXPECT_EQ(openAddressItem(key.publicKey(), good), sample());

  struct Case {
    const char* what;
    SignedItem item;
    PublicKey asked;
  };
  auto flipped = good;
  flipped.signature[10] ^= 0x01;
  auto laterSeq = good;
  laterSeq.seq = 8;
  auto tampered = good;
  tampered.value = encodeAddressRecord({{ep("192.0.2.66", 1)}, {}, {}});
  // Some of these carry a valid signature and must be refused all the same: the other node's own
  // item, those with a different or empty salt, and the one with sequence number -1. Checking the
  // signature is therefore not enough; key, salt and sequence number are compared too.
  const Case cases[] = {
      {"a flipped signature bit", flipped, key.publicKey()},
      {"signed by another key", signedBy(other, key.publicKey(), good.salt, 7), key.publicKey()},
      {"another node's own item", signedBy(other, other.publicKey(), good.salt, 7),
       key.publicKey()},
      {"another salt", signedBy(key, key.publicKey(), "vesk/addr/2", 7), key.publicKey()},
      {"no salt", signedBy(key, key.publicKey(), "", 7), key.publicKey()},
      {"a sequence number it did not sign", laterSeq, key.publicKey()},
      {"a value it did not sign", tampered, key.publicKey()},
      {"a negative sequence number", signedBy(key, key.publicKey(), good.salt, -1),
       key.publicKey()},
  };
  for (const auto& c : cases) EXPECT_FALSE(openAddressItem(c.asked, c.item)) << c.what;
}

// The signed form is BEP 44's, byte for byte: other DHT nodes check it.
TEST(AddressRecordTest, SignedPartIsTheDhtsCanonicalForm) {
  // The salt gives "4:salt6:foobar", the number 4 gives "3:seqi4e", and the value follows "1:v" as
  // it is, since it is bencoded already.
  EXPECT_EQ(signedPart("foobar", 4, "12:Hello World!"), "4:salt6:foobar3:seqi4e1:v12:Hello World!");
  // With an empty salt the salt entry is left out altogether, not written as an empty string.
  EXPECT_EQ(signedPart("", 1, "12:Hello World!"), "3:seqi1e1:v12:Hello World!");
}

}  // namespace
}  // namespace peernet::detail
