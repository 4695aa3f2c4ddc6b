/*
 * Checks how control messages map to JSON objects, and the Base64 form that carries binary secrets
 * inside that JSON. One table of message and object pairs is run in both directions; two more feed
 * hand-written JSON to fromJson, the first with texts it must accept, the second with texts it
 * must refuse with JsonDecodingError. The comparisons lean on ControlMessage equality, which has
 * its own test. The tests share only constants and one helper, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <VeskKit/ControlMessage.hpp>
#include <VeskKit/JsonDecoding.hpp>
#include <string>
#include <vector>

namespace vesk {
namespace {

using nlohmann::json;

const Uuid kId = *Uuid::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
// The id as encoding must write it: upper-case hex with hyphens. Decoding also takes lower case,
// but refuses an id without hyphens.
const char* kIdText = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";

// Name, size and hash are repeated literally in the expected offer objects below, so a change here
// needs the same change there.
TransferOffer sampleOffer(std::optional<std::string> mime) {
  return {kId, "report.pdf", 1234, std::string(64, 'a'), std::move(mime)};
}

// Every case encodes to exactly these keys and value forms, and decodes back.
TEST(ControlMessage, EveryCaseEncodesToItsWireObjectAndBack) {
  struct Case {
    ControlMessage message;
    json wire;
  };
  // The objects are written out by hand, so a renamed key fails even when encoder and decoder
  // change together. An absent optional leaves its key out instead of writing null, and hello
  // without a version argument encodes 3. INT64_MAX would not survive a detour through double,
  // which rounds it up to 2^63.
  const std::vector<Case> cases = {
      {ControlMessage::pairRequest({0xde, 0xad, 0xbe, 0xef, 0x01}, "Mac", std::string("Ana")),
       {{"type", "pairRequest"}, {"secret", "3q2+7wE="}, {"label", "Mac"}, {"owner", "Ana"}}},
      {ControlMessage::pairRequest({}, "Mac", std::nullopt),
       {{"type", "pairRequest"}, {"secret", ""}, {"label", "Mac"}}},
      {ControlMessage::pairAccepted("Desk", std::string("Bo")),
       {{"type", "pairAccepted"}, {"label", "Desk"}, {"owner", "Bo"}}},
      {ControlMessage::pairAccepted("Desk", std::nullopt),
       {{"type", "pairAccepted"}, {"label", "Desk"}}},
      {ControlMessage::hello("Desk", std::string("Bo")),
       {{"type", "hello"}, {"label", "Desk"}, {"owner", "Bo"}, {"protocolVersion", 3}}},
      {ControlMessage::hello("Desk", std::nullopt, 4),
       {{"type", "hello"}, {"label", "Desk"}, {"protocolVersion", 4}}},
      {ControlMessage::ping(7), {{"type", "ping"}, {"seq", 7}}},
      {ControlMessage::pong(4294967295u), {{"type", "pong"}, {"seq", 4294967295u}}},
      {ControlMessage::offer(sampleOffer(std::string("application/pdf"))),
       {{"type", "offer"},
        {"offer",
         {{"transferId", kIdText},
          {"name", "report.pdf"},
          {"size", 1234},
          {"hash", std::string(64, 'a')},
          {"mime", "application/pdf"}}}}},
      {ControlMessage::offer(sampleOffer(std::nullopt)),
       {{"type", "offer"},
        {"offer",
         {{"transferId", kIdText},
          {"name", "report.pdf"},
          {"size", 1234},
          {"hash", std::string(64, 'a')}}}}},
      {ControlMessage::accept(kId, 0),
       {{"type", "accept"}, {"transferId", kIdText}, {"resumeFrom", 0}}},
      {ControlMessage::accept(kId, INT64_MAX),
       {{"type", "accept"}, {"transferId", kIdText}, {"resumeFrom", INT64_MAX}}},
      {ControlMessage::decline(kId, "too_large"),
       {{"type", "decline"}, {"transferId", kIdText}, {"reason", "too_large"}}},
      {ControlMessage::complete(kId), {{"type", "complete"}, {"transferId", kIdText}}},
      {ControlMessage::failed(kId, "hash mismatch"),
       {{"type", "failed"}, {"transferId", kIdText}, {"reason", "hash mismatch"}}},
      {ControlMessage::cancel(kId), {{"type", "cancel"}, {"transferId", kIdText}}},
      {ControlMessage::progress(kId, 5000),
       {{"type", "progress"}, {"transferId", kIdText}, {"bytes", 5000}}},
      {ControlMessage::unknown("stretch"), {{"type", "stretch"}}},
      {ControlMessage::pairRejected(), {{"type", "pairRejected"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.dump());
    EXPECT_EQ(c.message.toJson(), c.wire);
    // The object is const here, so operator[] cannot add a missing key and requires that it
    // exists: an entry without "type" would break that precondition.
    EXPECT_EQ(c.message.kind(), c.wire["type"].get<std::string>());
    EXPECT_EQ(ControlMessage::fromJson(c.wire), c.message);
  }
}

TEST(ControlMessage, LenientWhereTheProtocolAllowsIt) {
  struct Case {
    const char* text;
    ControlMessage expected;
  };
  // A null optional counts as absent, unused keys are ignored, and 7.0 is taken as the integer 7.
  // Type names match by exact case, so "Ping" is unknown, and an unknown type's other fields are
  // not checked. Form is checked, not sense: resumeFrom -1 and the hash "h" both pass, so users of
  // a decoded message cannot presume a non-negative offset or a 64-character hash.
  const std::vector<Case> cases = {
      {R"({"type":"hello","label":"Desk","protocolVersion":3})",
       ControlMessage::hello("Desk", std::nullopt, 3)},
      {R"({"type":"hello","label":"Desk","owner":null,"protocolVersion":3})",
       ControlMessage::hello("Desk", std::nullopt, 3)},
      {R"( { "seq" : 7 , "type" : "ping" } )", ControlMessage::ping(7)},
      {R"({"type":"ping","seq":7.0})", ControlMessage::ping(7)},
      {R"({"type":"ping","seq":4294967295})", ControlMessage::ping(4294967295u)},
      {R"({"type":"ping","seq":0,"transferId":"not checked"})", ControlMessage::ping(0)},
      {R"({"type":"pairRejected","reason":"x"})", ControlMessage::pairRejected()},
      {R"({"type":"Ping","seq":7})", ControlMessage::unknown("Ping")},
      {R"({"type":"HELLO"})", ControlMessage::unknown("HELLO")},
      {R"({"type":"teleport","seq":"any","offer":[1,2]})", ControlMessage::unknown("teleport")},
      {R"({"type":""})", ControlMessage::unknown("")},
      {R"({"type":"compl\u0065te","transferId":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})",
       ControlMessage::complete(kId)},
      {R"({"type":"decline","reason":"a\/b","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})",
       ControlMessage::decline(kId, "a/b")},
      {R"({"type":"accept","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","resumeFrom":-1})",
       ControlMessage::accept(kId, -1)},
      {R"({"type":"offer","offer":{"size":1234,"hash":"h","name":"n","mime":null,"extra":1,
           "transferId":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"}})",
       ControlMessage::offer({kId, "n", 1234, "h", std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ControlMessage::fromJson(json::parse(c.text)), c.expected);
  }
}

TEST(ControlMessage, RefusesObjectsThatDoNotFitTheirCase) {
  // Two entries lie just past a limit: 4294967296 is one above the largest seq, and
  // 9223372036854775808 is INT64_MAX + 1, which the parser holds as unsigned and a plain cast
  // would turn negative. Three secrets fail for missing padding, a trailing newline and the
  // URL-style alphabet. The secret "AQ==" is well formed, so there the numeric label is what must
  // be refused.
  const char* cases[] = {
      R"([])",
      R"("ping")",
      R"({})",
      R"({"seq":7})",
      R"({"type":7})",
      R"({"type":null})",
      R"({"type":"hello","label":"Desk"})",
      R"({"type":"hello","protocolVersion":3})",
      R"({"type":"hello","label":null,"protocolVersion":3})",
      R"({"type":"hello","label":"Desk","owner":5,"protocolVersion":3})",
      R"({"type":"hello","label":"Desk","protocolVersion":"3"})",
      R"({"type":"hello","label":"Desk","protocolVersion":3.5})",
      R"({"type":"ping"})",
      R"({"type":"ping","seq":-1})",
      R"({"type":"ping","seq":4294967296})",
      R"({"type":"ping","seq":1e300})",
      R"({"type":"ping","seq":"7"})",
      R"({"type":"ping","seq":true})",
      R"({"type":"pong","seq":-1})",
      R"({"type":"pairRequest","label":"L"})",
      R"({"type":"pairRequest","secret":"AQI","label":"L"})",
      R"({"type":"pairRequest","secret":"AQI=\n","label":"L"})",
      R"({"type":"pairRequest","secret":"AQ-_","label":"L"})",
      R"({"type":"pairRequest","secret":"AQ==","label":7})",
      R"({"type":"pairAccepted"})",
      R"({"type":"accept","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})",
      R"({"type":"accept","transferId":"0A1B2C3D4E5F40718293A4B5C6D7E8F9","resumeFrom":0})",
      R"({"type":"accept","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","resumeFrom":9223372036854775808})",
      R"({"type":"decline","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})",
      R"({"type":"complete"})",
      R"({"type":"failed","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","reason":1})",
      R"({"type":"cancel","transferId":5})",
      R"({"type":"progress","transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"})",
      R"({"type":"offer"})",
      R"({"type":"offer","offer":"x"})",
      R"({"type":"offer","offer":{"transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"n","size":1}})",
      R"({"type":"offer","offer":{"transferId":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"n","size":1,"hash":"h","mime":3}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // json::parse throws its own exception type for bad syntax, so an entry that is not valid JSON
    // fails the test instead of passing by accident.
    EXPECT_THROW(ControlMessage::fromJson(json::parse(text)), JsonDecodingError);
  }
}

// The type keeps its spelling but label and seq are dropped, so decoding an unknown message and
// encoding it again does not reproduce the input.
TEST(ControlMessage, UnknownKeepsOnlyItsTypeWhenReencoded) {
  auto message = ControlMessage::fromJson(json::parse(R"({"type":"Hello","label":"x","seq":1})"));
  ASSERT_TRUE(message.is<ControlMessage::Unknown>());
  EXPECT_EQ(message.kind(), "Hello");
  EXPECT_EQ(message.toJson(), json({{"type", "Hello"}}));
}

// An offer has its id inside the nested offer, while progress and cancel are given it directly;
// the accessor hides that difference and gives nullopt for messages tied to no transfer.
TEST(ControlMessage, TransferIdOfTransferMessagesOnly) {
  EXPECT_EQ(ControlMessage::offer(sampleOffer(std::nullopt)).transferId(), kId);
  EXPECT_EQ(ControlMessage::progress(kId, 1).transferId(), kId);
  EXPECT_EQ(ControlMessage::cancel(kId).transferId(), kId);
  EXPECT_EQ(ControlMessage::ping(1).transferId(), std::nullopt);
  EXPECT_EQ(ControlMessage::unknown("x").transferId(), std::nullopt);
}

// If equality overlooked the case or a field, the round-trip checks above would pass on wrong
// results. ping(1) and pong(1) carry the same number yet differ, and an owner that is present but
// empty differs from an absent one.
TEST(ControlMessage, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(ControlMessage::ping(1), ControlMessage::ping(1));
  EXPECT_NE(ControlMessage::ping(1), ControlMessage::pong(1));
  EXPECT_NE(ControlMessage::ping(1), ControlMessage::ping(2));
  EXPECT_NE(ControlMessage::hello("a", std::nullopt), ControlMessage::hello("a", std::string()));
  EXPECT_NE(ControlMessage::offer(sampleOffer(std::nullopt)),
            ControlMessage::offer(sampleOffer(std::string("x"))));
}

TEST(Base64, EncodesWithPaddingAndDecodesOnlyCanonicalText) {
  EXPECT_EQ(base64Encode(Bytes{}), "");
  EXPECT_EQ(base64Encode(Bytes{'f'}), "Zg==");
  EXPECT_EQ(base64Encode(Bytes{'f', 'o'}), "Zm8=");
  // The bits 11111011 11111111 are cut into 62, 63 and, with two zero bits added, 60, which gives
  // +, / and 8. These bytes thus reach the two symbols that the URL-style alphabet replaces.
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64Decode("+/8="), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(base64Decode(""), Bytes{});
  // Only one spelling per value is accepted. "Zg==" is 'f' with its four spare bits zero; "Zh=="
  // has the same first eight bits but a spare bit set, so it is refused instead of becoming a
  // second spelling of 'f'.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zg==Zg==", "-_8=", "Zg ==", "Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64Decode(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace vesk
