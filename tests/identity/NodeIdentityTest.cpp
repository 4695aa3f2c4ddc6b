/*
 * Checks that a NodeIdentity keeps its 32-byte secret key, derives the public key and node id from
 * it, and refuses other lengths. Expected ids come from a published Ed25519 vector and from
 * peernet's own key types, so the derivation is compared with something outside NodeIdentity.
 */
#include <gtest/gtest.h>

#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <cctype>

namespace vesk {
namespace {

// Reads two digits per byte, so "9d61" gives 0x9d, 0x61. Writing the bound as i + 1 avoids
// wrapping on an empty string and drops an odd last digit.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(NodeIdentityTest, DerivesTheNodeIdOfAKnownKey) {
  // Test 1 of RFC 8032: the Ed25519 public key of this secret key.
  auto secret = fromHex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  NodeIdentity identity(secret);
  EXPECT_EQ(identity.nodeId(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(std::ranges::equal(identity.secretKey(), secret));
}

TEST(NodeIdentityTest, NodeIdIsTheCanonicalTextOfThePublicKey) {
  auto key = peernet::SecretKey::generate();
  NodeIdentity identity(key.bytes());
  EXPECT_EQ(identity.nodeId(), key.publicKey().toString());
  // The 32 key bytes take two hex digits each.
  EXPECT_EQ(identity.nodeId().size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(identity.nodeId(), [](char c) {
    // The cast matters because isdigit is undefined for negative char values.
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  }));
  auto parsed = peernet::PublicKey::parse(identity.nodeId());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, identity.publicKey());
}

TEST(NodeIdentityTest, CopiesKeepKeyAndNodeId) {
  NodeIdentity original(peernet::SecretKey::generate().bytes());
  NodeIdentity copy = original;
  EXPECT_EQ(copy.nodeId(), original.nodeId());
  EXPECT_TRUE(std::ranges::equal(copy.secretKey(), original.secretKey()));
}

TEST(NodeIdentityTest, KeyOfAnotherLengthIsRefusedWithItsByteCount) {
  for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    Bytes bytes(length, 0x42);
    try {
      NodeIdentity identity(bytes);
      ADD_FAILURE() << "accepted a key of " << length << " bytes";
    } catch (const VeskError& error) {
      EXPECT_EQ(error, VeskError::identityUnavailable("secret key must be 32 bytes, got " +
                                                      std::to_string(length)));
    }
  }
}

}  // namespace
}  // namespace vesk
