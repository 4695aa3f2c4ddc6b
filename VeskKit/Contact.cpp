/*
 * Converts a contact to and from its JSON object; the field readers raise before a Contact is
 * built.
 */
#include <VeskKit/Contact.hpp>
#include <VeskKit/ContactsFile.hpp>
#include <nlohmann/json.hpp>

namespace vesk {

nlohmann::json Contact::toJson() const {
  nlohmann::json object{
      {"label", label_}, {"nodeId", nodeId_}, {"pairedAt", storedJson::encodeDate(pairedAt_)}};
  // Tests presence, not the number: a limit of 0 is written and stays distinct from an absent one.
  if (autoAcceptBytes_) object["autoAcceptBytes"] = *autoAcceptBytes_;
  if (owner_) object["owner"] = *owner_;
  return object;
}

Contact Contact::fromJson(const nlohmann::json& value) {
  using namespace storedJson;
  const auto& object = requiredObject(value, "a contact");
  return Contact(requiredString(object, "nodeId"), requiredString(object, "label"),
                 optionalString(object, "owner"), requiredDate(object, "pairedAt"),
                 optionalInt64(object, "autoAcceptBytes"));
}

}  // namespace vesk
