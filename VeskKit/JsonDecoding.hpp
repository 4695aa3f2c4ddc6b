#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Uuid.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

// A JSON value that parsed but does not have the shape a record expects
// (missing key, wrong JSON type, number out of range, bad UUID or Base64).
// The message names the key and the defect.
class JsonDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict field readers for decoding records. Each throws JsonDecodingError
// when `object` lacks `key` or holds a value of another JSON type. Numbers
// must be integral and fit the result type (7.0 counts as 7, 7.5 does not).
namespace json_fields {

const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view what);
const nlohmann::json& require(const nlohmann::json& object, std::string_view key);
std::string requireString(const nlohmann::json& object, std::string_view key);
// Absent when the key is missing or holds null.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
std::int64_t requireInt64(const nlohmann::json& object, std::string_view key);
std::uint32_t requireUInt32(const nlohmann::json& object, std::string_view key);
// UUID text, upper or lower case.
Uuid requireUuid(const nlohmann::json& object, std::string_view key);
// Standard Base64 with padding, nothing else accepted.
Bytes requireBase64(const nlohmann::json& object, std::string_view key);

}  // namespace json_fields

// Standard Base64 with padding.
std::string base64Encode(ByteView bytes);
// Absent unless `text` is canonical padded standard Base64.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace vesk
