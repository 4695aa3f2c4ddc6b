// Feeds arbitrary datagrams to the discovery decoder: it must never crash, read
// out of bounds or accept more addresses than the limit.
#include <PeerNet/detail/Announcement.hpp>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = peernet::detail::decodeAnnouncement({data, size});
  if (decoded && decoded->addresses.size() > peernet::detail::kMaxAnnouncedAddresses) std::abort();
  return 0;
}
