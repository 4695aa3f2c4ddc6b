#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// How a connection reaches its peer. Ordered as declared; encoded as its raw
// value ("direct", "relay", "unknown").
enum class PathKind { direct, relay, unknown };

std::string_view rawValue(PathKind kind);
// Exact, case-sensitive match of a raw value; anything else gives nullopt.
std::optional<PathKind> pathKindFromRawValue(std::string_view raw);

// JSON: the raw value string; decoding any other value throws
// nlohmann::json::type_error.
void to_json(nlohmann::json& json, PathKind kind);
void from_json(const nlohmann::json& json, PathKind& kind);

}  // namespace vesk
