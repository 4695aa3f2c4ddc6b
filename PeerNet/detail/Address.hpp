#pragma once

#include <asio/ip/udp.hpp>
#include <string>

namespace peernet::detail {

// IPv4-mapped IPv6 addresses become plain IPv4: one address, one form.
inline asio::ip::udp::endpoint normalize(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port()};
  return ep;
}

// The form a socket of `family` can send to.
inline asio::ip::udp::endpoint forSocket(const asio::ip::udp::endpoint& ep, bool v6Socket) {
  if (v6Socket && ep.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  return ep;
}

// "ip:port" or "[ipv6]:port".
inline std::string addressText(const asio::ip::udp::endpoint& ep) {
  auto n = normalize(ep);
  if (n.address().is_v6()) return "[" + n.address().to_string() + "]:" + std::to_string(n.port());
  return n.address().to_string() + ":" + std::to_string(n.port());
}

}  // namespace peernet::detail
