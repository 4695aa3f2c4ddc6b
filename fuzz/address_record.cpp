// Feeds arbitrary DHT values to the address record decoder: it must never
// crash, accept more addresses than the limits, or accept anything but the
// one encoding it makes itself.
#include <PeerNet/detail/AddressRecord.hpp>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace peernet::detail;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeAddressRecord(input);
  if (!decoded) return 0;
  if (decoded->direct.size() > kMaxRecordDirect || decoded->relayed.size() > kMaxRecordRelayed)
    std::abort();
  if (encodeAddressRecord(*decoded) != input) std::abort();
  return 0;
}
