/*
 * Pins down the stored text formats: dates, integers, JSON output and the contacts document. The
 * first tests exercise the storedJson helpers alone; the later ones go through
 * ContactsFile::decode() and encoded(), where the same rules for dates, integers and optionals
 * show up again. Bad input is expected to surface as nlohmann's json::exception throughout, so a
 * caller can catch one type for broken JSON, a wrong type and an impossible date alike. The cases
 * share no state and can run in any order; at(n) is n seconds after 2024-03-01T10:05:00Z.
 */
#include <gtest/gtest.h>

#include <VeskKit/ContactsFile.hpp>
#include <limits>
#include <optional>
#include <string>

#include "StoreTestSupport.hpp"

namespace vesk {
namespace {

using nlohmann::json;
using storetest::at;

// Encoding rounds down to the second, towards the past and not towards zero. The two differ before
// 1970: one millisecond before the epoch must become 23:59:59 of the previous day, where
// truncation would give 1970-01-01T00:00:00Z. Decoding returns the floored time, so a value with a
// fraction does not survive a round trip unchanged.
TEST(StoredDates, AreWrittenInUtcWithWholeSeconds) {
  struct Case {
    WallTime time;
    const char* text;
  };
  const Case cases[] = {
      {at(0), "2024-03-01T10:05:00Z"},
      {at(0) + std::chrono::milliseconds(999), "2024-03-01T10:05:00Z"},
      {at(-1) + std::chrono::nanoseconds(1), "2024-03-01T10:04:59Z"},
      {WallTime{}, "1970-01-01T00:00:00Z"},
      {WallTime{} - std::chrono::milliseconds(1), "1969-12-31T23:59:59Z"},
      {WallTime(std::chrono::seconds(951'782'400)), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storedJson::encodeDate(c.time), c.text);
    EXPECT_EQ(storedJson::decodeDate(json(c.text)),
              std::chrono::floor<std::chrono::seconds>(c.time))
        << c.text;
  }
}

// One instant has one accepted spelling, the one encodeDate() writes. Well-formed dates are
// refused too when WallTime cannot represent them, since converting them would overflow.
TEST(StoredDates, RejectAnythingButTheWholeSecondUtcForm) {
  const char* rejected[] = {
      "2024-03-01T10:05:00.500Z",   // fraction
      "2024-03-01T10:05:00+00:00",  // offset
      "2024-03-01T10:05:00z",       // lower-case suffix
      "2024-03-01t10:05:00Z",       // lower-case separator
      "2024-03-01T10:05:00",        // no zone
      "2024-03-01 10:05:00Z",       // space separator
      "2024-13-01T10:05:00Z",       // month
      "2023-02-29T10:05:00Z",       // not a leap year
      "2024-04-31T10:05:00Z",       // day
      "2024-03-01T24:00:00Z",       // hour
      "2024-03-01T10:60:00Z",       // minute
      "2024-03-01T10:05:60Z",       // second
      "9999-12-31T23:59:59Z",       // beyond the clock's range
      "1600-01-01T00:00:00Z",       // before it
      "+024-03-01T10:05:00Z",       // sign
      "",
  };
  for (const char* text : rejected) {
    EXPECT_THROW(storedJson::decodeDate(json(text)), json::exception) << text;
  }
  // A bare number is refused even though 1709287500 is at(0) in epoch seconds. The check after it
  // tests the leap-year rule from the other side: 29 February exists in 2024, and its final second
  // is one before 1'709'251'200, the start of March.
  EXPECT_THROW(storedJson::decodeDate(json(1709287500)), json::exception);
  EXPECT_EQ(storedJson::decodeDate(json("2024-02-29T23:59:59Z")),
            WallTime(std::chrono::seconds(1'709'251'199)));
}

// nlohmann::json keeps 2^63 as an unsigned number and turns 2^64 into a floating-point one, so a
// plain get<std::int64_t>() would convert both without an error. The helpers have to look at the
// stored kind and range first, which is also why 1.0 and 1e3 fail although their values are whole.
TEST(StoredIntegers, TakeOnlyIntegerNumbersThatFitIn64Bits) {
  struct Case {
    const char* document;
    std::optional<std::int64_t> value;  // nullopt: rejected
  };
  const Case cases[] = {
      {R"({"n": 0})", 0},
      {R"({"n": -5})", -5},
      {R"({"n": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"n": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({"n": 9223372036854775808})", std::nullopt},
      {R"({"n": 18446744073709551616})", std::nullopt},
      {R"({"n": 1.0})", std::nullopt},
      {R"({"n": 1.5})", std::nullopt},
      {R"({"n": 1e3})", std::nullopt},
      {R"({"n": "1"})", std::nullopt},
      {R"({"n": true})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto object = json::parse(c.document);
    if (c.value) {
      EXPECT_EQ(storedJson::requiredInt64(object, "n"), *c.value) << c.document;
      EXPECT_EQ(storedJson::optionalInt64(object, "n"), c.value) << c.document;
    } else {
      EXPECT_THROW(storedJson::requiredInt64(object, "n"), json::exception) << c.document;
      // Optional means the key may be absent, not that a bad value is forgiven: a wrong type still
      // throws instead of reading as nullopt.
      EXPECT_THROW(storedJson::optionalInt64(object, "n"), json::exception) << c.document;
    }
  }
  EXPECT_EQ(storedJson::optionalInt64(json::parse(R"({"n": null})"), "n"), std::nullopt);
  EXPECT_EQ(storedJson::optionalInt64(json::parse(R"({})"), "n"), std::nullopt);
  EXPECT_THROW(storedJson::requiredInt64(json::parse(R"({"n": null})"), "n"), json::exception);
}

TEST(StoredJsonOutput, IsPrettyPrintedWithSortedKeysAndFailsOnInvalidUtf8) {
  // Keys are ordered by byte value, so the two-byte \xC3\xA9 comes after z. It goes out as UTF-8,
  // not as an ASCII escape.
  json value{{"b", 1}, {"a", json{{"z", 1}, {"\xC3\xA9", 2}, {"y", 3}}}};
  auto text = std::string(asText(storedJson::encode(value)));
  EXPECT_EQ(text,
            "{\n  \"a\": {\n    \"y\": 3,\n    \"z\": 1,\n    \"\xC3\xA9\": 2\n  },\n"
            "  \"b\": 1\n}");
  // A lone \xE9 is no complete UTF-8 sequence, and encode() must throw rather than store a
  // replacement character.
  EXPECT_THROW(storedJson::encode(json{{"path", "caf\xE9"}}), json::exception);
}

// The closing brace is left off so that a case can append more keys before ending the object.
const char* const kContact =
    R"({"label": "Laptop", "nodeId": "abc", "pairedAt": "2024-03-01T10:05:00Z")";

std::string contactsDocument(const std::string& contact) {
  return R"({"contacts": [)" + contact +
         R"(], "onlineNodeIds": ["abc"], "updatedAt": "2024-03-01T10:06:00Z", "version": 1})";
}

TEST(ContactsFileDecoding, ReadsOptionalsAsAbsentWhenMissingOrNullAndIgnoresUnknownKeys) {
  struct Case {
    std::string contact;
    std::optional<std::string> owner;
    std::optional<std::int64_t> autoAcceptBytes;
  };
  const Case cases[] = {
      {std::string(kContact) + "}", std::nullopt, std::nullopt},
      {std::string(kContact) + R"(, "owner": null, "autoAcceptBytes": null})", std::nullopt,
       std::nullopt},
      {std::string(kContact) + R"(, "owner": "Anna", "autoAcceptBytes": 5})", "Anna", 5},
      {std::string(kContact) + R"(, "owner": "", "colour": "red", "extra": {"x": [1]}})", "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto file = ContactsFile::decode(asBytes(contactsDocument(c.contact)));
    ASSERT_EQ(file.contacts.size(), 1u) << c.contact;
    // An empty owner stays an empty string, distinct from nullopt; only a missing key or null
    // counts as absent.
    EXPECT_EQ(file.contacts[0], Contact("abc", "Laptop", c.owner, at(0), c.autoAcceptBytes))
        << c.contact;
    EXPECT_EQ(file.onlineNodeIds, std::vector<std::string>{"abc"});
    EXPECT_EQ(file.updatedAt, at(60));
    EXPECT_EQ(file.version, 1);
  }
  // Unknown top-level keys and another version number are taken as they are.
  auto file = ContactsFile::decode(asBytes(
      R"({"contacts": [], "onlineNodeIds": ["ghost"], "updatedAt": "2024-03-01T10:05:00Z",
          "version": 7, "future": true})"));
  EXPECT_EQ(file, ContactsFile(7, at(0), {}, {"ghost"}));
}

// An optional key with a wrong type, such as a numeric owner, sinks the whole document, and so
// does one bad contact: decode() yields a complete ContactsFile or throws, with no partial result.
TEST(ContactsFileDecoding, FailsOnMissingRequiredKeysWrongTypesAndBadJson) {
  const std::string cases[] = {
      R"({"onlineNodeIds": [], "updatedAt": "2024-03-01T10:05:00Z", "version": 1})",
      R"({"contacts": [], "updatedAt": "2024-03-01T10:05:00Z", "version": 1})",
      R"({"contacts": [], "onlineNodeIds": [], "version": 1})",
      R"({"contacts": [], "onlineNodeIds": [], "updatedAt": "2024-03-01T10:05:00Z"})",
      R"({"contacts": null, "onlineNodeIds": [], "updatedAt": "2024-03-01T10:05:00Z", "version": 1})",
      R"({"contacts": [], "onlineNodeIds": [1], "updatedAt": "2024-03-01T10:05:00Z", "version": 1})",
      R"({"contacts": [], "onlineNodeIds": [], "updatedAt": "2024-03-01T10:05:00.1Z", "version": 1})",
      R"({"contacts": [], "onlineNodeIds": [], "updatedAt": "2024-03-01T10:05:00Z", "version": "1"})",
      R"({"contacts": {}, "onlineNodeIds": [], "updatedAt": "2024-03-01T10:05:00Z", "version": 1})",
      contactsDocument(R"({"nodeId": "abc", "pairedAt": "2024-03-01T10:05:00Z"})"),
      contactsDocument(R"({"label": "L", "pairedAt": "2024-03-01T10:05:00Z"})"),
      contactsDocument(R"({"label": "L", "nodeId": "abc"})"),
      contactsDocument(R"({"label": null, "nodeId": "abc", "pairedAt": "2024-03-01T10:05:00Z"})"),
      contactsDocument(std::string(kContact) + R"(, "owner": 3})"),
      contactsDocument(std::string(kContact) + R"(, "autoAcceptBytes": "5"})"),
      contactsDocument(R"("abc")"),
      R"([])",
      R"({"contacts": [)",
      "",
  };
  for (const auto& document : cases) {
    EXPECT_THROW(ContactsFile::decode(asBytes(document)), json::exception) << document;
  }
}

TEST(ContactsFileEncoding, RoundTripsAndLeavesAbsentOptionalsOut) {
  // The times must be whole seconds: a fraction would be dropped on encoding and the equality
  // below would fail.
  ContactsFile file(
      1, at(120),
      {Contact("n1", "Laptop", "Anna", at(0), 1'000'000),
       Contact("n2", "Zo\xC3\xAB's \"Mac\"\n", std::nullopt, at(-3600), std::nullopt)},
      {"n2"});
  auto encoded = file.encoded();
  EXPECT_EQ(ContactsFile::decode(encoded), file);
  auto value = json::parse(asText(encoded));
  EXPECT_TRUE(value["contacts"][0].contains("owner"));
  // Absent optionals are omitted, not written as null, although decode() accepts either.
  EXPECT_FALSE(value["contacts"][1].contains("owner"));
  EXPECT_FALSE(value["contacts"][1].contains("autoAcceptBytes"));
  EXPECT_EQ(ContactsFile::empty(at(5)), ContactsFile(1, at(5), {}, {}));
}

}  // namespace
}  // namespace vesk
