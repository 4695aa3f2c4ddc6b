/*
 * Reads and builds TURN ChannelData datagrams. Parsing gives a view into the caller's bytes and
 * answers bad input with nullopt; building copies the payload and answers bad arguments with an
 * exception, which wrapChannelData() leaves to channelDataHeader().
 */
#include <PeerNet/detail/ChannelData.hpp>
#include <cstring>
#include <stdexcept>

namespace peernet::detail {

std::optional<ChannelDataView> parseChannelData(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kChannelDataHeaderSize) return std::nullopt;
  auto channel = std::uint16_t(datagram[0] << 8 | datagram[1]);
  std::size_t length = std::size_t(datagram[2]) << 8 | datagram[3];
  if (!isChannelNumber(channel)) return std::nullopt;
  auto rest = datagram.size() - kChannelDataHeaderSize;
  // Rounds up to a multiple of 4: length 5 gives 8, so a datagram of 9 or 12 bytes passes and one
  // of 10 does not.
  auto padded = (length + 3) & ~std::size_t(3);
  if (rest != length && rest != padded) return std::nullopt;
  // Takes length bytes, not rest, so that padding never reaches the payload.
  return ChannelDataView{channel, datagram.subspan(kChannelDataHeaderSize, length)};
}

std::array<std::uint8_t, kChannelDataHeaderSize> channelDataHeader(std::uint16_t channel,
                                                                   std::size_t length) {
  if (!isChannelNumber(channel)) throw std::invalid_argument("not a TURN channel number");
  if (length > kMaxChannelDataPayload) throw std::invalid_argument("too long for ChannelData");
  return {std::uint8_t(channel >> 8), std::uint8_t(channel), std::uint8_t(length >> 8),
          std::uint8_t(length)};
}

std::vector<std::uint8_t> wrapChannelData(std::uint16_t channel,
                                          std::span<const std::uint8_t> payload) {
  auto header = channelDataHeader(channel, payload.size());
  // Sized once and copied into: g++ 12 at -O2 misreads insert() after
  // reserve() as an overflow.
  std::vector<std::uint8_t> out(header.size() + payload.size());
  std::memcpy(out.data(), header.data(), header.size());
  // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + header.size(), payload.data(), payload.size());
  return out;
}

}  // namespace peernet::detail
