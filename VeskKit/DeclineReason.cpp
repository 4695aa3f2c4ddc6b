/*
 * Converts decline reasons to and from their wire text, with the JSON functions built on the same
 * pair of conversions.
 */
#include <VeskKit/DeclineReason.hpp>
#include <nlohmann/json.hpp>
#include <string>

namespace vesk {

std::string_view rawValue(DeclineReason reason) {
  switch (reason) {
    case DeclineReason::tooLarge:
      return "too_large";
    case DeclineReason::noSpace:
      return "no_space";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "too_large";
}

std::optional<DeclineReason> declineReasonFromRawValue(std::string_view raw) {
  // Searches through rawValue(), so both directions agree; a new reason must join this list to be
  // parsed.
  for (auto reason : {DeclineReason::tooLarge, DeclineReason::noSpace}) {
    if (rawValue(reason) == raw) return reason;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, DeclineReason reason) { json = std::string(rawValue(reason)); }

void from_json(const nlohmann::json& json, DeclineReason& reason) {
  if (!json.is_string()) {
    throw nlohmann::json::type_error::create(302, "decline reason must be a string", &json);
  }
  const auto& raw = json.get_ref<const std::string&>();
  auto parsed = declineReasonFromRawValue(raw);
  if (!parsed) {
    throw nlohmann::json::type_error::create(302, "not a decline reason: \"" + raw + "\"", &json);
  }
  // Assigned last, so a throw leaves the caller's value unchanged.
  reason = *parsed;
}

}  // namespace vesk
