#pragma once

// TURN's ChannelData framing: a 2-byte channel number and a 2-byte length in
// front of the packet. Free of any I/O: the receiving thread unwraps relayed
// packets with it before they reach QUIC.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace peernet::detail {

// The channel numbers a client may bind. Their first byte, 0x40-0x4F, is
// also that of many QUIC short-header packets: only a datagram that comes
// from a TURN server may be read as ChannelData.
constexpr std::uint16_t kFirstChannel = 0x4000;
constexpr std::uint16_t kLastChannel = 0x4FFF;
constexpr std::size_t kChannelDataHeaderSize = 4;
constexpr std::size_t kMaxChannelDataPayload = 0xFFFF;

constexpr bool isChannelNumber(std::uint32_t n) { return n >= kFirstChannel && n <= kLastChannel; }

struct ChannelDataView {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> payload;  // into the datagram
};

// nullopt unless the datagram is one ChannelData message: a bindable channel
// number, and a length that ends the datagram exactly or with its padding to
// a multiple of 4 bytes (which a server may add over UDP). Never reads past
// the datagram.
std::optional<ChannelDataView> parseChannelData(std::span<const std::uint8_t> datagram);

// The header for `length` bytes on `channel`, sent unpadded. Throws
// std::invalid_argument for a channel outside kFirstChannel..kLastChannel or
// a length above kMaxChannelDataPayload.
std::array<std::uint8_t, kChannelDataHeaderSize> channelDataHeader(std::uint16_t channel,
                                                                   std::size_t length);

// Header and payload in one datagram.
std::vector<std::uint8_t> wrapChannelData(std::uint16_t channel,
                                          std::span<const std::uint8_t> payload);

}  // namespace peernet::detail
