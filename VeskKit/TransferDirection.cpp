/*
 * Converts a transfer direction to and from its text and JSON forms, with the spelling kept in one
 * switch that both ways use.
 */
#include <VeskKit/TransferDirection.hpp>
#include <nlohmann/json.hpp>
#include <string>

namespace vesk {

std::string_view rawValue(TransferDirection direction) {
  switch (direction) {
    case TransferDirection::sending:
      return "sending";
    case TransferDirection::receiving:
      return "receiving";
  }
  // Reached only for a value outside the enumerators.
  return "sending";
}

std::optional<TransferDirection> transferDirectionFromRawValue(std::string_view raw) {
  // A new enumerator must be added to this list too, or its text will not parse.
  for (auto direction : {TransferDirection::sending, TransferDirection::receiving}) {
    if (rawValue(direction) == raw) return direction;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, TransferDirection direction) {
  json = std::string(rawValue(direction));
}

void from_json(const nlohmann::json& json, TransferDirection& direction) {
  if (!json.is_string()) {
    throw nlohmann::json::type_error::create(302, "transfer direction must be a string", &json);
  }
  const auto& raw = json.get_ref<const std::string&>();
  auto parsed = transferDirectionFromRawValue(raw);
  if (!parsed) {
    throw nlohmann::json::type_error::create(302, "not a transfer direction: \"" + raw + "\"",
                                             &json);
  }
  // Assigned last, so a throw above leaves the caller's value untouched.
  direction = *parsed;
}

}  // namespace vesk
