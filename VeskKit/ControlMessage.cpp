/*
 * Translates control messages to and from JSON objects whose "type" text names the case. One name
 * per case, held in typeName, serves both directions: kind() writes it, and the readers table
 * pairs it with the function that decodes that case's keys. Encoding visits the variant and picks
 * a writeKeys overload by type; decoding scans the table and hands the whole object to the
 * matching reader. A new case therefore needs a name, a writeKeys overload and a table entry, and
 * the keys in the last two must agree.
 */
#include <VeskKit/ControlMessage.hpp>
#include <VeskKit/JsonDecoding.hpp>
#include <array>
#include <string_view>
#include <utility>

namespace vesk {

namespace {

using json = nlohmann::json;
using CM = ControlMessage;

// Unknown is the one case without a specialisation: its name is only known at run time, so kind()
// takes it from the message and never reads this template for it.
template <typename>
constexpr std::string_view typeName = "";
template <>
constexpr std::string_view typeName<CM::PairRequest> = "pairRequest";
template <>
constexpr std::string_view typeName<CM::PairAccepted> = "pairAccepted";
template <>
constexpr std::string_view typeName<CM::PairRejected> = "pairRejected";
template <>
constexpr std::string_view typeName<CM::Hello> = "hello";
template <>
constexpr std::string_view typeName<CM::Ping> = "ping";
template <>
constexpr std::string_view typeName<CM::Pong> = "pong";
template <>
constexpr std::string_view typeName<CM::Offer> = "offer";
template <>
constexpr std::string_view typeName<CM::Accept> = "accept";
template <>
constexpr std::string_view typeName<CM::Decline> = "decline";
template <>
constexpr std::string_view typeName<CM::Complete> = "complete";
template <>
constexpr std::string_view typeName<CM::Failed> = "failed";
template <>
constexpr std::string_view typeName<CM::Cancel> = "cancel";
template <>
constexpr std::string_view typeName<CM::Progress> = "progress";

// Presence is decided by the optional, not by its text: an owner that is set but empty is still
// written as a key.
void putOwner(json& object, const std::optional<std::string>& owner) {
  if (owner) object["owner"] = *owner;
}

// The case's own keys, written into `object` (which already holds "type").
void writeKeys(json& object, const CM::PairRequest& m) {
  // The secret is raw bytes, while JSON strings must be valid UTF-8, so it travels as base64 and
  // requireBase64 reverses this on reading.
  object["secret"] = base64Encode(m.secret);
  object["label"] = m.label;
  putOwner(object, m.owner);
}
void writeKeys(json& object, const CM::PairAccepted& m) {
  object["label"] = m.label;
  putOwner(object, m.owner);
}
void writeKeys(json& object, const CM::Hello& m) {
  object["label"] = m.label;
  putOwner(object, m.owner);
  object["protocolVersion"] = m.protocolVersion;
}
void writeKeys(json& object, const CM::Ping& m) { object["seq"] = m.seq; }
void writeKeys(json& object, const CM::Pong& m) { object["seq"] = m.seq; }
// The offer is nested under its own key, so its transfer id sits inside that object and not beside
// "type" as in the other transfer messages.
void writeKeys(json& object, const CM::Offer& m) { object["offer"] = m.offer.toJson(); }
void writeKeys(json& object, const CM::Accept& m) {
  object["transferId"] = m.transferId.toString();
  object["resumeFrom"] = m.resumeFrom;
}
void writeKeys(json& object, const CM::Decline& m) {
  object["transferId"] = m.transferId.toString();
  object["reason"] = m.reason;
}
void writeKeys(json& object, const CM::Complete& m) {
  object["transferId"] = m.transferId.toString();
}
void writeKeys(json& object, const CM::Failed& m) {
  object["transferId"] = m.transferId.toString();
  object["reason"] = m.reason;
}
void writeKeys(json& object, const CM::Cancel& m) {
  object["transferId"] = m.transferId.toString();
}
void writeKeys(json& object, const CM::Progress& m) {
  object["transferId"] = m.transferId.toString();
  object["bytes"] = m.bytes;
}
// Keys of an unknown message are dropped on decoding, so {"type":"x","n":1} is encoded again as
// {"type":"x"}.
void writeKeys(json&, const CM::Unknown&) {}
void writeKeys(json&, const CM::PairRejected&) {}

using Reader = CM (*)(const json&);

// The case is named by hand and every reader returns a plain ControlMessage, so the compiler does
// not notice a reader that builds another case than the one it is listed under.
template <typename Case>
constexpr std::pair<std::string_view, Reader> known(Reader read) {
  return {typeName<Case>, read};
}

// The known type names in matching order, each with the reader of its keys.
constexpr std::array<std::pair<std::string_view, Reader>, 13> readers = {{
    known<CM::PairRequest>([](const json& o) -> CM {
      using namespace json_fields;
      // Values fill the struct by position, so they must follow its declaration order. Braced
      // initialisers run left to right: when both secret and label are missing, the secret is the
      // one reported.
      return CM::PairRequest{requireBase64(o, "secret"), requireString(o, "label"),
                             optionalString(o, "owner")};
    }),
    known<CM::PairAccepted>([](const json& o) -> CM {
      using namespace json_fields;
      return CM::PairAccepted{requireString(o, "label"), optionalString(o, "owner")};
    }),
    known<CM::PairRejected>([](const json&) -> CM { return CM::PairRejected{}; }),
    known<CM::Hello>([](const json& o) -> CM {
      using namespace json_fields;
      return CM::Hello{requireString(o, "label"), optionalString(o, "owner"),
                       requireInt64(o, "protocolVersion")};
    }),
    known<CM::Ping>(
        [](const json& o) -> CM { return CM::Ping{json_fields::requireUInt32(o, "seq")}; }),
    known<CM::Pong>(
        [](const json& o) -> CM { return CM::Pong{json_fields::requireUInt32(o, "seq")}; }),
    known<CM::Offer>([](const json& o) -> CM {
      return CM::Offer{TransferOffer::fromJson(json_fields::require(o, "offer"))};
    }),
    known<CM::Accept>([](const json& o) -> CM {
      using namespace json_fields;
      return CM::Accept{requireUuid(o, "transferId"), requireInt64(o, "resumeFrom")};
    }),
    known<CM::Decline>([](const json& o) -> CM {
      using namespace json_fields;
      return CM::Decline{requireUuid(o, "transferId"), requireString(o, "reason")};
    }),
    known<CM::Complete>([](const json& o) -> CM {
      return CM::Complete{json_fields::requireUuid(o, "transferId")};
    }),
    known<CM::Failed>([](const json& o) -> CM {
      using namespace json_fields;
      return CM::Failed{requireUuid(o, "transferId"), requireString(o, "reason")};
    }),
    known<CM::Cancel>(
        [](const json& o) -> CM { return CM::Cancel{json_fields::requireUuid(o, "transferId")}; }),
    known<CM::Progress>([](const json& o) -> CM {
      using namespace json_fields;
      return CM::Progress{requireUuid(o, "transferId"), requireInt64(o, "bytes")};
    }),
}};

}  // namespace

std::string ControlMessage::kind() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using Case = std::decay_t<decltype(m)>;
        // Must be a compile-time branch, since only Unknown has a `type` member and the lambda is
        // instantiated for every case.
        if constexpr (std::is_same_v<Case, Unknown>) {
          return m.type;
        } else {
          return std::string(typeName<Case>);
        }
      },
      payload_);
}

std::optional<Uuid> ControlMessage::transferId() const {
  return std::visit(
      [](const auto& m) -> std::optional<Uuid> {
        using Case = std::decay_t<decltype(m)>;
        // Offer has no transferId member of its own, so it needs this branch; without it an offer
        // would fall through to nullopt.
        if constexpr (std::is_same_v<Case, Offer>) {
          return m.offer.transferId;
        } else if constexpr (requires { m.transferId; }) {
          // Chosen by the member's presence, so a new case with a transferId is covered without a
          // change here.
          return m.transferId;
        } else {
          return std::nullopt;
        }
      },
      payload_);
}

nlohmann::json ControlMessage::toJson() const {
  json object = json::object();
  object["type"] = kind();
  // A case without a writeKeys overload fails to compile here, which is why even the cases without
  // keys have an empty one.
  std::visit([&](const auto& m) { writeKeys(object, m); }, payload_);
  return object;
}

ControlMessage ControlMessage::fromJson(const nlohmann::json& object) {
  json_fields::requireObject(object, "control message");
  auto type = json_fields::requireString(object, "type");
  for (const auto& [name, read] : readers) {
    // Errors from the reader propagate: a known type with a bad key is rejected, and never falls
    // back to Unknown.
    if (name == type) return read(object);
  }
  return Unknown{std::move(type)};
}

}  // namespace vesk
