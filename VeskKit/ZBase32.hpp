#pragma once

#include <VeskKit/Bytes.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::ZBase32 {

// The z-base-32 alphabet; the character at index i stands for the value i.
inline constexpr std::string_view alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";

// Most significant bit first, no padding: ceil(8n/5) characters for n bytes.
std::string encode(ByteView data);

// nullopt when `text` holds a character outside the (lower-case) alphabet or
// ends in non-zero leftover bits.
std::optional<Bytes> decode(std::string_view text);

}  // namespace vesk::ZBase32
