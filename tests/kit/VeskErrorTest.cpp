/*
 * Checks the text and the equality of the error type, whose values pair a kind with a payload that
 * may be empty. The text has to be the same whether it is read from the exception itself or
 * through errorText, which also takes foreign exceptions and exception pointers.
 */
#include <gtest/gtest.h>

#include <VeskKit/VeskError.hpp>
#include <system_error>

namespace vesk {
namespace {

TEST(VeskError, TextForms) {
  struct Case {
    VeskError error;
    const char* text;
  };
  // Text payloads appear in quotes and numbers bare, some fields carry a label, and a kind without
  // payload is its name alone. Quotes inside a payload are escaped with a backslash, as the last
  // row shows.
  const Case cases[] = {
      {VeskError::identityUnavailable("secret key must be 32 bytes, got 5"),
       R"(identityUnavailable("secret key must be 32 bytes, got 5"))"},
      {VeskError::keychain(-25300), "keychain(-25300)"},
      {VeskError::invalidNodeId("zz"), R"(invalidNodeId("zz"))"},
      {VeskError::notPaired("abc"), R"(notPaired(nodeId: "abc"))"},
      {VeskError::frameTooLarge(2000000), "frameTooLarge(2000000)"},
      {VeskError::malformedFrame("bad"), R"(malformedFrame("bad"))"},
      {VeskError::unsafeFilename("a/b"), R"(unsafeFilename("a/b"))"},
      {VeskError::destinationEscape("/etc/x"), R"(destinationEscape("/etc/x"))"},
      {VeskError::insufficientSpace(10, 4), "insufficientSpace(needed: 10, available: 4)"},
      {VeskError::tooLarge(5), "tooLarge(size: 5)"},
      {VeskError::offline("n1"), R"(offline(nodeId: "n1"))"},
      {VeskError::transport("bind failed: x"), R"(transport("bind failed: x"))"},
      {VeskError::transferFailed("hash mismatch"), R"(transferFailed(reason: "hash mismatch"))"},
      {VeskError::notImplemented("later"), R"(notImplemented("later"))"},
      {VeskError::pairFailed(), "pairFailed"},
      {VeskError::rateLimited(), "rateLimited"},
      {VeskError::transferCancelled(), "transferCancelled"},
      {VeskError::transport("say \"hi\""), R"(transport("say \"hi\""))"},
  };
  for (const auto& c : cases) {
    // Wrapped in a string to compare characters; two plain char pointers would be compared by
    // address.
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(errorText(c.error), c.text);
  }
}

TEST(VeskError, EqualityComparesCaseAndEveryPayloadField) {
  EXPECT_EQ(VeskError::transport("x"), VeskError::transport("x"));
  // The payload is the same, so the kind alone must make the difference.
  EXPECT_NE(VeskError::transport("x"), VeskError::transferFailed("x"));
  EXPECT_NE(VeskError::transport("x"), VeskError::transport("y"));
  EXPECT_EQ(VeskError::insufficientSpace(10, 4), VeskError::insufficientSpace(10, 4));
  // Each number is changed on its own here and in the next check, so a comparison that skipped
  // either field would fail.
  EXPECT_NE(VeskError::insufficientSpace(10, 4), VeskError::insufficientSpace(10, 5));
  EXPECT_NE(VeskError::insufficientSpace(10, 4), VeskError::insufficientSpace(11, 4));
  EXPECT_EQ(VeskError::pairFailed(), VeskError::pairFailed());
  EXPECT_NE(VeskError::pairFailed(), VeskError::rateLimited());
  EXPECT_EQ(VeskError::keychain(-25299), VeskError::keychain(-25299));
  EXPECT_NE(VeskError::keychain(-25299), VeskError::keychain(-25300));
  EXPECT_NE(VeskError::offline("a"), VeskError::notPaired("a"));
}

TEST(VeskError, ErrorTextOfOtherErrorsIsTheirMessage) {
  std::runtime_error plain("disk on fire");
  // A foreign exception's message comes through as it is, without the kind and quotes of the table
  // above.
  EXPECT_EQ(errorText(plain), "disk on fire");
  // An exception pointer must give the same text as the error it holds.
  EXPECT_EQ(errorText(std::make_exception_ptr(VeskError::pairFailed())), "pairFailed");
}

}  // namespace
}  // namespace vesk
