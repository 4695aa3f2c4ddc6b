/*
 * Converts a file offer to and from its JSON object, using the same key names in both directions
 * so that toJson output can be read back by fromJson.
 */
#include <VeskKit/JsonDecoding.hpp>
#include <VeskKit/TransferOffer.hpp>

namespace vesk {

nlohmann::json TransferOffer::toJson() const {
  nlohmann::json object = {
      {"transferId", transferId.toString()},
      {"name", name},
      {"size", size},
      {"hash", hash},
  };
  // An absent type leaves the key out rather than writing null, though fromJson accepts either.
  if (mime) object["mime"] = *mime;
  return object;
}

TransferOffer TransferOffer::fromJson(const nlohmann::json& object) {
  using namespace json_fields;
  requireObject(object, "offer");
  TransferOffer offer;
  offer.transferId = requireUuid(object, "transferId");
  offer.name = requireString(object, "name");
  offer.size = requireInt64(object, "size");
  offer.hash = requireString(object, "hash");
  offer.mime = optionalString(object, "mime");
  return offer;
}

}  // namespace vesk
