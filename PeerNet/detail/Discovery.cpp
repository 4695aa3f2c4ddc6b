#include <PeerNet/detail/Discovery.hpp>

namespace peernet::detail {
std::unique_ptr<Discovery> Discovery::create(asio::any_io_executor, const SecretKey&, std::uint16_t,
                                             const std::vector<std::string>&, AddressSource,
                                             Found) {
  return nullptr;
}
}  // namespace peernet::detail
