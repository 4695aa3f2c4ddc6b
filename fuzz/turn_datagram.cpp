// Feeds arbitrary datagrams to the TURN client as if its server sent them,
// while it waits for answers to a Binding and an Allocate: STUN parsing in
// the STUN library, ChannelData framing, and the client's own checks.
// Nothing may crash or read out of bounds; relayed data lies inside the
// datagram, and nothing unauthenticated changes the client's state.
#include <PeerNet/detail/ChannelData.hpp>
#include <PeerNet/detail/TurnClient.hpp>
#include <cstdint>
#include <cstdlib>

namespace {

using peernet::detail::TurnClient;

bool inside(std::span<const std::uint8_t> part, const std::uint8_t* data, std::size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TurnClient::TimePoint now{std::chrono::seconds(1)};
  TurnClient client({asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 3478), "fuzz",
                     "user", "password"});
  client.requestBinding(now);
  client.allocate(now);
  client.takeOutgoing();
  auto in = client.receive({data, size}, now);
  if (in.kind == TurnClient::Incoming::Kind::data && !inside(in.payload, data, size)) std::abort();
  // The transaction ids are random: no datagram can be an answer.
  if (client.state() != TurnClient::State::allocating || client.reflexiveAddress()) std::abort();
  if (auto view = peernet::detail::parseChannelData({data, size}))
    if (!inside(view->payload, data, size)) std::abort();
  return 0;
}
