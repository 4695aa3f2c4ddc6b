#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace vesk {

// Why the receive policy refused an offer. The raw value ("too_large",
// "no_space") is the reason text of the receiver's decline message and the
// JSON encoding.
enum class DeclineReason { tooLarge, noSpace };

std::string_view rawValue(DeclineReason reason);
// Exact, case-sensitive match of a raw value; anything else gives nullopt.
std::optional<DeclineReason> declineReasonFromRawValue(std::string_view raw);

// JSON: the raw value string; any other value throws nlohmann::json::type_error.
void to_json(nlohmann::json& json, DeclineReason reason);
void from_json(const nlohmann::json& json, DeclineReason& reason);

}  // namespace vesk
