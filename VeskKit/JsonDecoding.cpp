/*
 * Reads typed fields out of parsed JSON, throwing JsonDecodingError on a mismatch, and converts
 * Base64 through libsodium. The readers build on one another: require finds the key, the typed
 * reader checks the JSON type, and integral checks a number's range before it is narrowed. UUID
 * and Base64 fields pass through requireString first and are then parsed as text. No state is kept
 * between calls.
 */
#include <sodium.h>

#include <VeskKit/JsonDecoding.hpp>
#include <cmath>
#include <limits>

namespace vesk {

namespace json_fields {

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view defect) {
  throw JsonDecodingError("key \"" + std::string(key) + "\": " + std::string(defect));
}

// The value of an integral JSON number, or nullopt when it has a fraction or
// lies outside [min, max]. Unsigned and signed storage are both handled so
// that no range is lost on the way.
std::optional<std::int64_t> integral(const nlohmann::json& value, std::int64_t min,
                                     std::int64_t max) {
  // Must come before the signed test, because is_number_integer is also true for unsigned storage.
  // Read as signed, 2^63 would wrap to the lowest int64 and pass requireInt64's range.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // The cast relies on max being non-negative, as it is in both callers.
    if (v > static_cast<std::uint64_t>(max)) return std::nullopt;
    auto s = static_cast<std::int64_t>(v);
    if (s < min) return std::nullopt;
    return s;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < min || v > max) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double limit = 9223372036854775808.0;
    // Has to precede the cast, since converting a double outside int64 is undefined. -2^63 is
    // allowed but +2^63 is not, as int64 ends one below it. 1e3 passes as 1000.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -limit || d >= limit) return std::nullopt;
    auto v = static_cast<std::int64_t>(d);
    if (v < min || v > max) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) throw JsonDecodingError(std::string(what) + ": expected a JSON object");
  return value;
}

// The result refers into `object`, so it must not outlive it. A null value counts as present here.
const nlohmann::json& require(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) fail(key, "missing");
  return *it;
}

std::string requireString(const nlohmann::json& object, std::string_view key) {
  const auto& value = require(object, key);
  if (!value.is_string()) fail(key, "expected a string");
  return value.get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(key, "expected a string");
  return it->get<std::string>();
}

std::int64_t requireInt64(const nlohmann::json& object, std::string_view key) {
  const auto& value = require(object, key);
  if (!value.is_number()) fail(key, "expected a number");
  auto v = integral(value, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max());
  if (!v) fail(key, "number does not fit a 64-bit signed integer");
  return *v;
}

std::uint32_t requireUInt32(const nlohmann::json& object, std::string_view key) {
  const auto& value = require(object, key);
  if (!value.is_number()) fail(key, "expected a number");
  // -1 fails the minimum and 4294967296 the maximum, so the narrowing cast below loses nothing.
  auto v = integral(value, 0, std::numeric_limits<std::uint32_t>::max());
  if (!v) fail(key, "number does not fit a 32-bit unsigned integer");
  return static_cast<std::uint32_t>(*v);
}

Uuid requireUuid(const nlohmann::json& object, std::string_view key) {
  auto text = requireString(object, key);
  auto id = Uuid::parse(text);
  if (!id) fail(key, "invalid UUID string: " + text);
  return *id;
}

Bytes requireBase64(const nlohmann::json& object, std::string_view key) {
  auto text = requireString(object, key);
  auto bytes = base64Decode(text);
  if (!bytes) fail(key, "invalid Base64 data");
  return std::move(*bytes);
}

}  // namespace json_fields

std::string base64Encode(ByteView bytes) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes the terminating NUL: 5 bytes give 8 characters, so `out` starts at 9 and
  // ends at 8.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();  // the terminating NUL sodium writes
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // An upper bound: 8 characters get 9 bytes of room and decode to at most 6. The extra 3 cover
  // the rounding down of the division.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No ignore set is passed, so whitespace stops the decoder. Given an end pointer, sodium can
  // report success after stopping early, hence the check that all text was consumed.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace vesk
