// The TURN client against a real coturn on loopback, with a plain UDP socket
// as the peer. Time is the real clock, moved forward by hand to reach the
// refreshes that would otherwise take minutes.

#include <gtest/gtest.h>
#include <poll.h>

#include <PeerNet/detail/TurnClient.hpp>
#include <functional>
#include <relay/Coturn.hpp>
#include <support/TempDirectory.hpp>

namespace peernet::test {
namespace {

using namespace std::chrono_literals;
using detail::TurnClient;
using Bytes = std::vector<std::uint8_t>;
using Kind = TurnClient::Event::Kind;
using udp = asio::ip::udp;

// A blocking UDP socket on 127.0.0.1.
class Socket {
 public:
  Socket() : socket_(context_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  udp::endpoint local() const { return socket_.local_endpoint(); }
  void sendTo(std::span<const std::uint8_t> data, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(data.data(), data.size()), to);
  }
  // The next datagram, or nullopt if none comes within `wait`.
  std::optional<std::pair<Bytes, udp::endpoint>> receive(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(std::max(wait, 0ms).count())) <= 0) return std::nullopt;
    Bytes buf(70000);
    udp::endpoint from;
    auto n = socket_.receive_from(asio::buffer(buf), from);
    buf.resize(n);
    return std::make_pair(std::move(buf), from);
  }

 private:
  asio::io_context context_;
  udp::socket socket_;
};

class TurnClientCoturnTest : public ::testing::Test {
 protected:
  vesk::TempDirectory dir;

  // The client's time: the real clock, plus what a test skips.
  std::chrono::seconds skipped{0};
  TurnClient::TimePoint now() const { return std::chrono::steady_clock::now() + skipped; }

  std::vector<TurnClient::Event> events;
  std::vector<Bytes> relayed;            // payloads from peers
  std::vector<std::uint8_t> firstBytes;  // of the datagrams that carried them
  std::vector<std::uint16_t> sentTypes;  // STUN message types sent

  std::unique_ptr<TurnClient> client(const Coturn& turn, std::string password = {}) {
    return std::make_unique<TurnClient>(
        TurnClient::Options{turn.address(), turn.name(), turn.user(),
                            password.empty() ? turn.password() : password, 600s, 100ms});
  }

  // Runs the client over `socket` until `done` holds; false after 10 s.
  bool run(TurnClient& c, Socket& socket, const Coturn& turn, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (auto& d : c.takeOutgoing()) {
        if (d.size() >= 2 && d[0] < 0x40) sentTypes.push_back(std::uint16_t(d[0] << 8 | d[1]));
        socket.sendTo(d, turn.address());
      }
      for (auto& e : c.takeEvents()) events.push_back(std::move(e));
      if (done()) return true;
      auto real = std::chrono::steady_clock::now();
      if (real >= deadline) return false;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - real);
      if (auto next = c.nextTimeout())
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*next - now()));
      if (auto in = socket.receive(wait)) {
        if (in->second != turn.address()) continue;
        auto r = c.receive(in->first, now());
        if (r.kind == TurnClient::Incoming::Kind::data) {
          relayed.emplace_back(r.payload.begin(), r.payload.end());
          firstBytes.push_back(in->first[0]);
        }
      }
      if (auto next = c.nextTimeout(); next && *next <= now()) c.onTimeout(now());
    }
  }

  bool has(Kind kind) const {
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.kind == kind; });
  }
  std::size_t sent(std::uint16_t type) const {
    return std::size_t(std::count(sentTypes.begin(), sentTypes.end(), type));
  }

  // One payload each way between the client's peer and `peer`.
  void exchange(TurnClient& c, Socket& socket, const Coturn& turn, Socket& peer,
                std::uint8_t expectFirst, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(i * 7 + size);
    auto wrapped = c.wrap(peer.local(), out);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ((*wrapped)[0] & 0xF0, expectFirst & 0xF0);
    socket.sendTo(*wrapped, turn.address());
    auto atPeer = peer.receive(5000ms);
    ASSERT_TRUE(atPeer) << turn.log();
    EXPECT_EQ(atPeer->first, out);
    EXPECT_EQ(atPeer->second, c.relayedAddress());  // it came from our relayed address

    Bytes back(out.rbegin(), out.rend());
    peer.sendTo(back, *c.relayedAddress());
    relayed.clear();
    firstBytes.clear();
    ASSERT_TRUE(run(c, socket, turn, [&] { return !relayed.empty(); })) << turn.log();
    EXPECT_EQ(relayed.front(), back);
    EXPECT_EQ(firstBytes.front() & 0xF0, expectFirst & 0xF0);
  }
};

TEST_F(TurnClientCoturnTest, AllocatesAndRelaysBothWaysRefreshesAndReleases) {
  Coturn turn(dir.path());
  Socket socket;
  Socket peer;
  auto c = client(turn);

  c->requestBinding(now());
  ASSERT_TRUE(run(*c, socket, turn, [&] { return has(Kind::reflexive); })) << turn.log();
  EXPECT_EQ(c->reflexiveAddress(), socket.local());

  c->allocate(now());
  ASSERT_TRUE(run(*c, socket, turn, [&] { return c->state() != TurnClient::State::allocating; }))
      << turn.log();
  ASSERT_EQ(c->state(), TurnClient::State::allocated) << c->failure();
  ASSERT_TRUE(c->relayedAddress());
  EXPECT_EQ(c->relayedAddress()->address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(c->relayedAddress()->port(), 0);
  EXPECT_EQ(c->lifetime(), 600s);
  EXPECT_EQ(sent(0x0003), 2u);  // unauthenticated, then with the challenge's nonce

  // Before a channel: Send and Data indications.
  c->permit(peer.local().address(), now());
  ASSERT_TRUE(run(*c, socket, turn, [&] { return has(Kind::permitted); })) << turn.log();
  exchange(*c, socket, turn, peer, 0x00, 100);

  // Through a channel: ChannelData.
  c->bindChannel(peer.local(), now());
  ASSERT_TRUE(run(*c, socket, turn, [&] { return has(Kind::channelBound); })) << turn.log();
  exchange(*c, socket, turn, peer, 0x40, 1401);
  exchange(*c, socket, turn, peer, 0x40, 1);

  // Half the lifetime later: the allocation and the permission are renewed;
  // another four minutes, and the channel too. Nothing fails.
  auto settled = [&] { return c->pendingRequests() == 0; };
  skipped += 300s;
  c->onTimeout(now());
  ASSERT_TRUE(run(*c, socket, turn, settled)) << turn.log();
  EXPECT_EQ(sent(0x0004), 1u);  // Refresh
  skipped += 240s;
  c->onTimeout(now());
  ASSERT_TRUE(run(*c, socket, turn, settled)) << turn.log();
  EXPECT_EQ(sent(0x0009), 2u);  // ChannelBind, and again
  EXPECT_EQ(sent(0x0008), 3u);  // CreatePermission: the first, then at 5 and 9 minutes
  EXPECT_EQ(c->state(), TurnClient::State::allocated) << c->failure();
  EXPECT_FALSE(has(Kind::failed));
  exchange(*c, socket, turn, peer, 0x40, 500);

  // Released, and the server confirmed it.
  c->close(now());
  ASSERT_TRUE(run(*c, socket, turn, [&] { return c->state() == TurnClient::State::closed; }));
  ASSERT_EQ(events.back().kind, Kind::closed);
  EXPECT_EQ(events.back().text, "");
  EXPECT_EQ(sent(0x0004), 2u);
  EXPECT_EQ(c->dropped(TurnClient::Drop::badIntegrity), 0u);
  EXPECT_EQ(c->dropped(TurnClient::Drop::malformed), 0u);
}

TEST_F(TurnClientCoturnTest, RefusalsAreClearFailures) {
  Coturn turn(dir.path(), {.userQuota = 1});
  Socket socket;
  auto wrong = client(turn, "not-" + turn.password());
  wrong->allocate(now());
  ASSERT_TRUE(run(*wrong, socket, turn, [&] {
    return wrong->state() == TurnClient::State::failed;
  })) << turn.log();
  EXPECT_EQ(wrong->failure(),
            "TURN server " + turn.name() + " refused our credentials (401 Unauthorized)");

  Socket first;
  auto holder = client(turn);
  holder->allocate(now());
  ASSERT_TRUE(run(*holder, first, turn, [&] {
    return holder->state() == TurnClient::State::allocated;
  })) << holder->failure();
  Socket second;
  auto over = client(turn);
  over->allocate(now());
  ASSERT_TRUE(run(*over, second, turn, [&] { return over->state() == TurnClient::State::failed; }));
  EXPECT_EQ(
      over->failure().rfind("TURN server " + turn.name() + " refused the allocation (486 ", 0), 0u)
      << over->failure();
}

}  // namespace
}  // namespace peernet::test
