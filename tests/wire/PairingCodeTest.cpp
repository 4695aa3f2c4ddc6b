/*
 * Checks the pairing link in both directions: a PairingCode is written as a URL and compared with
 * literal text or parsed back, and hand-written URLs are parsed to see which are accepted and
 * which are refused. The tables share one node id, one ten-byte secret and its z-base-32 text, and
 * put them unescaped into query strings. Accepted URLs are compared field by field, while refused
 * ones must all end in the same pairing error.
 */
#include <gtest/gtest.h>

#include <PeerNet/Keys.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/VeskError.hpp>
#include <VeskKit/ZBase32.hpp>
#include <string>
#include <vector>

namespace vesk {

// GoogleTest finds this printer by argument-dependent lookup, so it has to be in vesk itself;
// inside the unnamed namespace it would not be found and a failed comparison would print something
// less readable.
void PrintTo(const PairingCode& code, std::ostream* os) {
  *os << "PairingCode(" << code.version() << ", \"" << code.nodeId() << "\", "
      << toHex(code.secret()) << ", \"" << code.label() << "\")";
}

namespace {

// A new key is made on each run, so expectations are built from this string and not from fixed
// text. It goes raw into links, so it must not contain characters that need percent-encoding.
const std::string kNode = peernet::SecretKey::generate().publicKey().toString();
const Bytes kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Initialised after kSecret, on which it depends; within one source file this follows declaration
// order, so keep the two in sequence. Ten bytes are 80 bits, hence 16 characters.
const std::string kS = ZBase32::encode(kSecret);

std::string link(const std::string& query) { return "vesk://pair?" + query; }

TEST(PairingCode, UrlHasTheFourItemsInOrder) {
  PairingCode code(1, kNode, kSecret, "Ana");
  EXPECT_EQ(code.url(), "vesk://pair?v=1&n=" + kNode + "&s=" + kS + "&l=Ana");
}

TEST(PairingCode, UrlRoundTripKeepsEveryLabel) {
  // Labels full of URL syntax must come back as plain text: "&l=forged&n=other" may not split into
  // further items. The explicit length 6 keeps the NUL byte, at which a plain literal would end.
  const std::vector<std::string> labels = {"Ana",
                                           "",
                                           "Ana's Mac mini",
                                           "a&b=c",
                                           "x+y%20z",
                                           "#frag?q/p",
                                           "Zoë Łukasz 東京",
                                           "emoji 🙂",
                                           std::string("nul\0in", 6),
                                           "&l=forged&n=other"};
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    PairingCode code(1, kNode, PairingCode::generateSecret(), label);
    EXPECT_EQ(PairingCode::fromUrl(code.url()), code);
  }
  // The constructor takes a negative version and a node id that is no key, and the URL carries
  // both unchanged.
  PairingCode odd(-7, "node with spaces & signs", kSecret, "l");
  EXPECT_EQ(PairingCode::fromUrl(odd.url()), odd);
}

TEST(PairingCode, AcceptedUrls) {
  struct Case {
    std::string url;
    std::int64_t version;
    std::string nodeId;
    std::string label;
  };
  // A missing l, or l without "=", falls back to the node id, whereas "l=" is a real empty label.
  // The first of repeated items wins, and unknown or empty items are skipped. Names are
  // percent-decoded too, so %76 is v. A plus sign stays a plus: "a+b%2Bc" gives "a+b+c", not a
  // space.
  const std::vector<Case> cases = {
      {link("v=2&n=" + kNode + "&s=" + kS + "&l=Bo"), 2, kNode, "Bo"},
      {link("v=+1&n=" + kNode + "&s=" + kS + "&l=Bo"), 1, kNode, "Bo"},
      {link("v=-3&n=" + kNode + "&s=" + kS + "&l=Bo"), -3, kNode, "Bo"},
      {link("v=9223372036854775807&n=x&s=" + kS), 9223372036854775807, "x", "x"},
      {link("v=-9223372036854775808&n=x&s=" + kS), INT64_MIN, "x", "x"},
      {link("v=1&n=" + kNode + "&s=" + kS), 1, kNode, kNode},
      {link("v=1&n=" + kNode + "&s=" + kS + "&l="), 1, kNode, ""},
      {link("v=1&n=" + kNode + "&s=" + kS + "&l"), 1, kNode, kNode},
      {link("l=Bo&s=" + kS + "&n=" + kNode + "&v=1"), 1, kNode, "Bo"},
      {link("v=1&n=first&n=second&s=" + kS + "&l=Bo&l=Cy"), 1, "first", "Bo"},
      {link("x=1&v=1&&n=a%20b&s=" + kS + "&l=a+b%2Bc"), 1, "a b", "a+b+c"},
      {link("%76=1&n=x&s=" + kS), 1, "x", "x"},
      {link("v=1&n=x&s=" + kS + "&l=%C3%A9") + "#fragment", 1, "x", "\xc3\xa9"},
      {"vesk://pair/some/path?v=1&n=x&s=" + kS, 1, "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PairingCode code = PairingCode::fromUrl(c.url);
    EXPECT_EQ(code.version(), c.version);
    EXPECT_EQ(code.nodeId(), c.nodeId);
    EXPECT_EQ(code.secret(), kSecret);
    EXPECT_EQ(code.label(), c.label);
  }
}

TEST(PairingCode, RefusedUrls) {
  const std::string good = "v=1&n=" + kNode + "&s=" + kS + "&l=Bo";
  // Valid z-base-32 of 9 and 11 bytes, 15 and 18 characters long, so these cases are refused for
  // the secret's length and not for its spelling.
  const std::string s9 = ZBase32::encode(Bytes(9, 7));
  const std::string s11 = ZBase32::encode(Bytes(11, 7));
  // Scheme and host are matched case-sensitively, and a query placed behind "#" does not count.
  // Both versions just outside the signed 64-bit range fail, one step past the limits accepted
  // above. %FF decodes to a byte that is not valid UTF-8. The last entry appends a NUL through a
  // counted string, since a bare "\0" literal would add nothing.
  const std::vector<std::string> cases = {
      "",
      "pair?" + good,
      "Vesk://pair?" + good,
      "VESK://pair?" + good,
      "vesk://Pair?" + good,
      "vesk://pairing?" + good,
      "vesk:pair?" + good,
      "veskx://pair?" + good,
      "https://pair?" + good,
      "vesk://pair",
      "vesk://pair#" + good,
      "vesk://pair?",
      link("v=1.0&n=x&s=" + kS),
      link("v=&n=x&s=" + kS),
      link("v&n=x&s=" + kS),
      link("v=one&n=x&s=" + kS),
      link("v=+&n=x&s=" + kS),
      link("v=+-1&n=x&s=" + kS),
      link("v=%201&n=x&s=" + kS),
      link("v=9223372036854775808&n=x&s=" + kS),
      link("v=-9223372036854775809&n=x&s=" + kS),
      link("n=x&s=" + kS),
      link("v=1&s=" + kS),
      link("v=1&n=&s=" + kS),
      link("v=1&n&s=" + kS),
      link("v=1&n=x"),
      link("v=1&n=x&s"),
      link("v=1&n=x&s="),
      link("v=1&n=x&s=" + s9),
      link("v=1&n=x&s=" + s11),
      link("v=1&n=x&s=" + std::string(kS.size(), 'Y')),
      link("v=1&n=x&s=%zz"),
      link("v=1&n=%FF&s=" + kS),
      std::string("vesk://pair?v=1&n=x&s=") + kS + std::string("\0", 1),
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    // EXPECT_THROW checks just the type, so the inner handler compares the error's value and then
    // rethrows; without the rethrow the macro would see no exception and fail.
    EXPECT_THROW(
        {
          try {
            PairingCode::fromUrl(url);
          } catch (const VeskError& error) {
            EXPECT_EQ(error, VeskError::pairFailed());
            throw;
          }
        },
        VeskError);
  }
}

TEST(PairingCode, GeneratedSecretsHaveTenFreshBytes) {
  Bytes a = PairingCode::generateSecret();
  Bytes b = PairingCode::generateSecret();
  EXPECT_EQ(a.size(), PairingCode::secretByteCount);
  EXPECT_EQ(b.size(), PairingCode::secretByteCount);
  EXPECT_NE(a, b);  // equal with probability 2^-80
}

}  // namespace
}  // namespace vesk
