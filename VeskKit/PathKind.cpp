/*
 * Converts path kinds to and from their raw strings. The JSON hooks and the parser both rest on
 * rawValue(), so its switch is the one place where the spellings are kept.
 */
#include <VeskKit/PathKind.hpp>
#include <nlohmann/json.hpp>

namespace vesk {

std::string_view rawValue(PathKind kind) {
  switch (kind) {
    case PathKind::direct:
      return "direct";
    case PathKind::relay:
      return "relay";
    case PathKind::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<PathKind> pathKindFromRawValue(std::string_view raw) {
  // A kind added to the enum must be added here too, or its raw value will not parse.
  for (auto kind : {PathKind::direct, PathKind::relay, PathKind::unknown}) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& json, PathKind kind) { json = std::string(rawValue(kind)); }

void from_json(const nlohmann::json& json, PathKind& kind) {
  const auto& raw = json.get_ref<const std::string&>();
  auto parsed = pathKindFromRawValue(raw);
  if (!parsed) {
    throw nlohmann::json::type_error::create(302, "not a path kind: \"" + raw + "\"", &json);
  }
  kind = *parsed;
}

}  // namespace vesk
