#pragma once

#include <PeerNet/detail/PortMappingProtocol.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace peernet::detail {

// Port mappings from a UPnP Internet Gateway Device (miniupnpc): found by
// SSDP on the local network, then asked over its control URL. The router
// found is kept for renewals and forgotten when it stops answering.
class UpnpPortMapping final : public PortMappingProtocol {
 public:
  // `discoveryWait`: how long SSDP waits for routers to answer.
  explicit UpnpPortMapping(std::chrono::milliseconds discoveryWait = std::chrono::seconds(2));
  ~UpnpPortMapping() override;

  const char* name() const override { return "UPnP IGD"; }
  PortMapping map(std::uint16_t internalPort, std::uint16_t externalPort,
                  std::chrono::seconds lifetime) override;
  void unmap(const PortMapping& mapping, std::uint16_t internalPort) override;

 private:
  struct Gateway;
  void discover();
  void forget();

  std::chrono::milliseconds discoveryWait_;
  std::unique_ptr<Gateway> gateway_;
};

}  // namespace peernet::detail
