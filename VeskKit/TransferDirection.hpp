#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace vesk {

// Which way a file moves, seen from this device. Encoded as its raw value
// ("sending", "receiving"). std::hash works for it as for any enum.
enum class TransferDirection { sending, receiving };

std::string_view rawValue(TransferDirection direction);
// Exact, case-sensitive match of a raw value; anything else gives nullopt.
std::optional<TransferDirection> transferDirectionFromRawValue(std::string_view raw);

// JSON: the raw value string; any other value throws nlohmann::json::type_error.
void to_json(nlohmann::json& json, TransferDirection direction);
void from_json(const nlohmann::json& json, TransferDirection& direction);

}  // namespace vesk
