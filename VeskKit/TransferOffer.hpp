#pragma once

#include <VeskKit/Uuid.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk {

// The description of one offered file, carried by the `offer` control message.
struct TransferOffer {
  Uuid transferId;
  std::string name;
  std::int64_t size = 0;
  // SHA-256 of the content, 64 lower-case hexadecimal characters.
  std::string hash;
  std::optional<std::string> mime;

  const Uuid& id() const { return transferId; }

  // JSON object with "transferId" (upper-case UUID text), "name", "size",
  // "hash" and, only when present, "mime".
  nlohmann::json toJson() const;
  // Reads the four required keys and the optional "mime" (null counts as
  // absent); other keys are ignored. Throws JsonDecodingError.
  static TransferOffer fromJson(const nlohmann::json& object);

  bool operator==(const TransferOffer&) const = default;
};

}  // namespace vesk
