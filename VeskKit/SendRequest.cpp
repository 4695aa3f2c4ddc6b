/*
 * Converts a send request to and from JSON text; encoded() and decode() add the byte layer over
 * toJson() and fromJson().
 */
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/SendRequest.hpp>
#include <nlohmann/json.hpp>

namespace vesk {

using json = nlohmann::json;

json SendRequest::toJson() const {
  return json{{"nodeId", nodeId}, {"paths", paths}, {"requestId", requestId.toString()}};
}

SendRequest SendRequest::fromJson(const json& value) {
  using namespace storedJson;
  const auto& object = requiredObject(value, "a send request");
  auto idText = requiredString(object, "requestId");
  auto id = Uuid::parse(idText);
  // Malformed id text raises a json exception like other decoding errors, so no request is built
  // with a made-up id.
  if (!id) {
    throw json::other_error::create(501, "'requestId' is not a UUID: \"" + idText + "\"", nullptr);
  }
  return SendRequest(*id, requiredString(object, "nodeId"),
                     stringArray(requiredArray(object, "paths"), "paths"));
}

Bytes SendRequest::encoded() const { return storedJson::encode(toJson()); }

SendRequest SendRequest::decode(ByteView data) { return fromJson(storedJson::decode(data)); }

}  // namespace vesk
