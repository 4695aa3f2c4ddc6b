#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace peernet::detail {

// A public UDP port that the router forwards to our port.
struct PortMapping {
  asio::ip::udp::endpoint external;  // the router's public address and the mapped port
  std::chrono::seconds lifetime{0};  // the lease the router granted; 0: until deleted
  std::string router;                // the router we asked, "host:port"
};

// Why a router gave no mapping: none found, it refused, or its answer made
// no sense. The text says which.
class PortMappingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One way of asking the home router for a port mapping. Its calls block the
// calling thread, each for a bounded time (a few seconds at most when the
// router does not answer), and are made from one thread at a time. What the
// router says is checked for form here (addresses and ports parse); whether
// it makes sense is the caller's to judge.
class PortMappingProtocol {
 public:
  virtual ~PortMappingProtocol() = default;

  virtual const char* name() const = 0;

  // Asks for a public UDP port mapped to `internalPort` at our address for
  // `lifetime`, `externalPort` if the router will give it. Asked again with
  // the port it returned, it renews that mapping. Throws PortMappingError.
  virtual PortMapping map(std::uint16_t internalPort, std::uint16_t externalPort,
                          std::chrono::seconds lifetime) = 0;

  // Deletes the mapping. Failures are ignored: its lease ends by itself.
  virtual void unmap(const PortMapping& mapping, std::uint16_t internalPort) = 0;
};

}  // namespace peernet::detail
