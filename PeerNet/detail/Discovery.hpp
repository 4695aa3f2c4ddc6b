#pragma once

#include <PeerNet/Keys.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace peernet::detail {

// Local-network discovery: signed announcements of a node's addresses, and
// queries for a node id, over UDP multicast (IPv4 and IPv6). Runs on the
// endpoint's strand; destroying it stops it.
class Discovery {
 public:
  using AddressSource = std::function<std::vector<asio::ip::udp::endpoint>()>;
  using Found = std::function<void(const NodeId&, std::vector<asio::ip::udp::endpoint>)>;

  // Null when no interface can carry discovery.
  static std::unique_ptr<Discovery> create(asio::any_io_executor strand, const SecretKey& key,
                                           std::uint16_t port,
                                           const std::vector<std::string>& interfaces,
                                           AddressSource addresses, Found found);
  virtual ~Discovery() = default;

  // Asks the local network where `node` is; answers arrive through `found`.
  virtual void query(const NodeId& node) = 0;
};

}  // namespace peernet::detail
