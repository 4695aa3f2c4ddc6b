#pragma once

#include <VeskKit/Bytes.hpp>
#include <array>
#include <string_view>
#include <vector>

namespace vesk::ALPN {

// Control channel: length-prefixed JSON control messages.
inline constexpr std::string_view control = "vesk/control/1";
// Transfer streams: one connection per transfer, header then file bytes.
inline constexpr std::string_view blobs = "vesk/blobs/1";
// What a node offers when it binds its endpoint, in this order.
inline constexpr std::array<std::string_view, 2> all = {control, blobs};

// The UTF-8 bytes of each entry of `all`, same order.
inline std::vector<Bytes> allBytes() {
  std::vector<Bytes> out;
  out.reserve(all.size());
  for (auto alpn : all) out.emplace_back(alpn.begin(), alpn.end());
  return out;
}

}  // namespace vesk::ALPN
