/*
 * Checks that an endpoint can dial a peer knowing only its public key, with the address learned
 * from multicast announcements on loopback. One test lets two real endpoints find each other; the
 * other plays the announcer itself, building signed datagrams and sending them to the group by
 * hand. In both, the options fix the port that sender and listener must share, and a coroutine run
 * to its end on the pool does the binding, dialling and closing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/Announcement.hpp>
#include <asio/ip/multicast.hpp>

#include "peernet/Harness.hpp"

// g++ 12 reports coroutine frames of inlined lambdas as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace peernet::test {
namespace {

using namespace std::chrono_literals;

// Multicast on the loopback interface only; a port of this process's own so
// that tests running side by side do not hear each other.
EndpointOptions discoveryOptions(unsigned offset, std::chrono::milliseconds wait) {
  EndpointOptions o;
  o.localDiscovery = true;
  o.discoveryInterfaces = {"lo"};
  // Four ports per process id, so offsets must stay within 0 to 3 to keep clear of the next
  // process. The result lies in 20000 to 59999: pid 12345 with offset 1 gives 49381 % 40000 =
  // 9381, so port 29381.
  o.discoveryPort = static_cast<std::uint16_t>(20000 + (getpid() * 4 + offset) % 40000);
  o.discoveryWait = wait;
  return o;
}

void sendToGroup(asio::io_context& io, std::uint16_t port, const std::vector<std::uint8_t>& d) {
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  auto lo = asio::ip::make_address_v4("127.0.0.1");
  // Without this the routing table picks the outgoing interface, and a listener on "lo" might not
  // hear the datagram.
  s.set_option(asio::ip::multicast::outbound_interface(lo));
  s.send_to(asio::buffer(d),
            asio::ip::udp::endpoint(asio::ip::make_address_v4("239.255.77.77"), port));
}

detail::Announcement announcing(const PublicKey& sender, const asio::ip::udp::endpoint& at) {
  detail::Announcement a{detail::Announcement::Type::announce,
                         sender,
                         std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()),
                         {},
                         {}};
  detail::AnnouncedAddress addr;
  // Takes IPv4 endpoints only: to_v4() throws for an IPv6 address.
  auto b = at.address().to_v4().to_bytes();
  std::copy(b.begin(), b.end(), addr.ip.begin());
  addr.port = at.port();
  a.addresses.push_back(addr);
  return a;
}

TEST(DiscoveryTest, FindsANodeByItsIdAlone) {
  Pool pool;
  auto options = discoveryOptions(0, 5000ms);
  // The coroutine reaches the locals through this closure's reference captures, so the closure
  // must outlive it; blockOn() below waits for the end.
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto serverKey = SecretKey::generate();
    auto bindServer = Endpoint::bind(ex, serverKey, {"vesk/control/1"}, std::nullopt, options);
    auto server = co_await std::move(bindServer);
    auto bindClient =
        Endpoint::bind(ex, SecretKey::generate(), {"vesk/control/1"}, std::nullopt, options);
    auto client = co_await std::move(bindClient);
    // No address is given, only the id, so the dial depends on discovery.
    auto dial =
        client->connect(NodeAddr{serverKey.publicKey(), std::nullopt, {}}, "vesk/control/1");
    auto c = co_await std::move(dial);
    EXPECT_EQ(c->remoteNodeId(), serverKey.publicKey());
    auto s = co_await server->accept();
    EXPECT_EQ(s->remoteNodeId(), client->nodeId());
    co_await client->close();
    co_await server->close();
  };
  pool.blockOn(run());
}

TEST(DiscoveryTest, AForgedAnnouncementIsIgnored) {
  Pool pool;
  // Never run: the sockets on it use synchronous calls only.
  asio::io_context io;
  auto options = discoveryOptions(1, 1000ms);
  auto targetKey = SecretKey::generate();
  // A decoy that would receive the dial if the forgery were believed.
  asio::ip::udp::socket decoy(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Lets the later receive return at once with would_block when nothing came, instead of hanging
  // the test.
  decoy.non_blocking(true);

  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bindTarget =
        Endpoint::bind(ex, targetKey, {"vesk/control/1"}, loopback(0), quietOptions());
    auto target = co_await std::move(bindTarget);
    auto bindClient =
        Endpoint::bind(ex, SecretKey::generate(), {"vesk/control/1"}, std::nullopt, options);
    auto client = co_await std::move(bindClient);

    // Claims the target's id but is signed by another key.
    auto forger = SecretKey::generate();
    // Encoded under the forger's own id first; the id is overwritten afterwards, so the signature
    // stays the forger's.
    auto forged =
        detail::encodeAnnouncement(announcing(forger.publicKey(), decoy.local_endpoint()), forger);
    std::copy(targetKey.publicKey().bytes().begin(), targetKey.publicKey().bytes().end(),
              forged.begin() + 5);
    // Sent only once the client is bound, since multicast is not kept for later listeners.
    sendToGroup(io, options.discoveryPort, forged);
    NodeAddr byId{targetKey.publicKey(), std::nullopt, {}};
    try {
      auto dial = client->connect(byId, "vesk/control/1");
      co_await std::move(dial);
      ADD_FAILURE() << "connected through a forged announcement";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::connect);
      // The kind alone would not do: a handshake that times out at the decoy is a connect error
      // too. The text shows that no address was taken up.
      EXPECT_NE(std::string(e.what()).find("no address known"), std::string::npos) << e.what();
    }
    std::array<std::uint8_t, 2048> buf;
    std::error_code ec;
    decoy.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the decoy was dialled";

    // The same path with the genuine signature works.
    auto genuine = detail::encodeAnnouncement(
        announcing(targetKey.publicKey(), loopback(portOf(*target))), targetKey);
    // Guards against the first half passing merely because datagrams never reached the client.
    sendToGroup(io, options.discoveryPort, genuine);
    auto dial = client->connect(byId, "vesk/control/1");
    auto c = co_await std::move(dial);
    EXPECT_EQ(c->remoteNodeId(), targetKey.publicKey());
    co_await client->close();
    co_await target->close();
  };
  pool.blockOn(run());
}

}  // namespace
}  // namespace peernet::test
