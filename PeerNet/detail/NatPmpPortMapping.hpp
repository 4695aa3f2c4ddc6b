#pragma once

#include <PeerNet/detail/PortMappingProtocol.hpp>
#include <chrono>

namespace peernet::detail {

// Port mappings by NAT-PMP (libnatpmp), asked of the default gateway. Each
// request is retried as the protocol says, but given up after `answerWait`.
class NatPmpPortMapping final : public PortMappingProtocol {
 public:
  explicit NatPmpPortMapping(std::chrono::milliseconds answerWait = std::chrono::seconds(2))
      : answerWait_(answerWait) {}

  const char* name() const override { return "NAT-PMP"; }
  PortMapping map(std::uint16_t internalPort, std::uint16_t externalPort,
                  std::chrono::seconds lifetime) override;
  void unmap(const PortMapping& mapping, std::uint16_t internalPort) override;

 private:
  std::chrono::milliseconds answerWait_;
};

}  // namespace peernet::detail
