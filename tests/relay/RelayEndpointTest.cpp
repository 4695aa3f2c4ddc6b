// Two endpoints, each with an allocation on a real coturn on loopback, and
// connections between them through it.

#include <gtest/gtest.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/EndpointImpl.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "peernet/Harness.hpp"
#include "relay/Coturn.hpp"
#include "support/TempDirectory.hpp"

namespace peernet::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Drives two endpoints on one pool against a real TURN server, and checks the addresses they list,
// the path a dial ends on and the bytes a stream carries. The fixture binds both before a test and
// closes both after it. Tests that need a relay wait for the allocations first, then dial and
// accept, and those that send data use a byte pattern computed from the stream offset. Promises
// carry events from the pool's coroutines and the endpoints' hooks to the test's own thread, which
// waits for them with a time limit.
detail::EndpointImpl& implOf(Endpoint& e) { return static_cast<detail::EndpointImpl&>(e); }
detail::EndpointCore& coreOf(Endpoint& e) { return implOf(e).core(); }

// The byte expected at stream offset i, from the offset alone: 0 gives 0x00, 1 gives 0x9E. Reader
// and writer share no data, and a lost, repeated or displaced block shows up as mismatches. The
// second term changes once per MiB.
std::uint8_t patternAt(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 0x9E3779B1u) >> 24 ^ (i >> 20));
}

class RelayEndpointTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the endpoints go before the pool they run on, and the
  // server before the directory it was given.
  vesk::TempDirectory dir;
  Coturn turn{dir.path(), {.alsoIpv6 = true}};
  Pool pool;
  std::shared_ptr<Endpoint> a, b;

  EndpointOptions options() {
    auto o = quietOptions();
    o.turnServers = {{"127.0.0.1", turn.port(), turn.user(), turn.password()}};
    // A dead relay shows within seconds.
    o.idleTimeout = 4s;
    // Well below the idle timeout, so a quiet connection on a working path stays up and only a
    // dead path lets four seconds pass in silence.
    o.keepAlive = 1s;
    // The endpoints' log, when a failure needs following.
    if (std::getenv("RELAY_TEST_LOG"))
      o.log = [](LogLevel, std::string_view text) {
        fprintf(stderr, "%.*s\n", int(text.size()), text.data());
      };
    return o;
  }

  void SetUp() override {
    auto bind = [&]() -> asio::awaitable<void> {
      // Port 0 lets each endpoint take a free port of its own; tests read it back with portOf.
      auto at = std::optional<udp::endpoint>(loopback(0));
      auto bindA =
          Endpoint::bind(pool.executor(), SecretKey::generate(), {"test/1"}, at, options());
      a = co_await std::move(bindA);
      auto bindB =
          Endpoint::bind(pool.executor(), SecretKey::generate(), {"test/1"}, at, options());
      b = co_await std::move(bindB);
    };
    pool.blockOn(bind());
  }
  void TearDown() override {
    auto closeBoth = [&]() -> asio::awaitable<void> {
      co_await a->close();
      co_await b->close();
    };
    pool.blockOn(closeBoth());
  }

  // Our relayed address, once allocated.
  udp::endpoint relayedOf(Endpoint& e) {
    auto& core = coreOf(e);
    // The wait runs on the endpoint's strand while the calling thread blocks in get(), which is
    // also what keeps the captured references valid. Call this from the test's thread, not from a
    // coroutine on that strand, which would wait for itself.
    auto relay =
        asio::co_spawn(
            core.strand(), [&] { return core.waitForRelay(Clock::now() + 20s); }, asio::use_future)
            .get();
    EXPECT_TRUE(relay) << turn.log();
    return relay ? relay->relayedAddress() : udp::endpoint{};
  }

  // An endpoint on ::1 that reaches the server there, and b's relayed
  // address (on 127.0.0.1) only through its own allocation.
  std::shared_ptr<Endpoint> onIpv6Loopback(std::chrono::milliseconds handshakeTimeout) {
    auto v6 = options();
    // Only the way to the server becomes IPv6; the relayed address it hands out is still on
    // 127.0.0.1.
    v6.turnServers[0].host = "::1";
    v6.handshakeTimeout = handshakeTimeout;
    auto at = std::optional<udp::endpoint>(udp::endpoint(asio::ip::make_address("::1"), 0));
    return pool.blockOn(Endpoint::bind(pool.executor(), SecretKey::generate(), {"test/1"}, at, v6));
  }

  // a dials b through a's allocation to b's; returns both sides.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connectRelayed() {
    auto rb = relayedOf(*b);
    // The address is not needed, but the wait is: a must have its own allocation before it can
    // dial through it.
    relayedOf(*a);
    auto run = [&]()
        -> asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> {
      auto dialing = implOf(*a).connectRelayed(NodeAddr{b->nodeId(), std::nullopt, {rb}}, "test/1");
      auto out = co_await std::move(dialing);
      auto accepting = b->accept();
      auto in = co_await std::move(accepting);
      co_return std::make_pair(out, in);
    };
    return pool.blockOn(run());
  }
};

TEST_F(RelayEndpointTest, ListsItsRelayedAndReflexiveAddressesWithTheServer) {
  auto relayed = relayedOf(*a);
  auto via = turn.name();
  auto addresses = a->addresses();
  auto has = [&](LocalAddress::Kind kind, const udp::endpoint& at) {
    return std::any_of(addresses.begin(), addresses.end(), [&](const LocalAddress& l) {
      return l.kind == kind && l.address == at && l.via == via;
    });
  };
  EXPECT_TRUE(has(LocalAddress::Kind::relay, relayed));
  // On loopback the server sees our socket's own address.
  EXPECT_TRUE(has(LocalAddress::Kind::reflexive, loopback(portOf(*a))));
  // The relayed address shares the loopback host with the endpoint's own socket, so only the port
  // tells the two apart.
  EXPECT_EQ(relayed.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(relayed.port(), portOf(*a));
}

TEST_F(RelayEndpointTest, AStunServerOrARelayTurnedOffGivesOnlyTheReflexiveAddress) {
  auto stunOnly = quietOptions();
  stunOnly.stunServers = {turn.name()};
  auto noRelay = options();
  noRelay.relay = false;
  // Two ways to the same result: a server used for STUN only, and a TURN server with the relay
  // switched off.
  for (auto& o : {stunOnly, noRelay}) {
    auto run = [&]() -> asio::awaitable<std::vector<LocalAddress>> {
      auto at = std::optional<udp::endpoint>(loopback(0));
      auto binding = Endpoint::bind(pool.executor(), SecretKey::generate(), {"test/1"}, at, o);
      auto e = co_await std::move(binding);
      auto& core = coreOf(*e);
      auto seen = [&] { return !core.serverAddresses().empty(); };
      // The core's wait runs on its strand and ends once a server has reported an address, or
      // after 20 seconds; in that case the count below fails.
      auto waiting = asio::co_spawn(core.strand(), core.waitForServers(seen, Clock::now() + 20s),
                                    asio::use_awaitable);
      co_await std::move(waiting);
      auto out = e->addresses();
      co_await e->close();
      co_return out;
    };
    auto addresses = pool.blockOn(run());
    std::vector<LocalAddress> beyond;
    for (auto& a : addresses)
      if (a.kind != LocalAddress::Kind::local) beyond.push_back(a);
    // Exactly one, so a relayed address listed beside the reflexive one fails here too.
    ASSERT_EQ(beyond.size(), 1u) << turn.log();
    EXPECT_EQ(beyond[0].kind, LocalAddress::Kind::reflexive);
    EXPECT_EQ(beyond[0].via, turn.name());
    EXPECT_EQ(beyond[0].address.address(), asio::ip::make_address("127.0.0.1"));
  }
}

TEST_F(RelayEndpointTest, ADialWhoseDirectAttemptFailsGoesThroughTheRelay) {
  auto c = onIpv6Loopback(2s);
  auto rb = relayedOf(*b);
  auto rc = relayedOf(*c);
  EXPECT_EQ(rc.address(), asio::ip::make_address("127.0.0.1"));
  auto run = [&]()
      -> asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> {
    auto dialing = c->connect(NodeAddr{b->nodeId(), std::nullopt, {rb}}, "test/1");
    auto out = co_await std::move(dialing);
    auto accepting = b->accept();
    auto in = co_await std::move(accepting);
    co_return std::make_pair(out, in);
  };
  auto [out, in] = pool.blockOn(run());
  ASSERT_TRUE(out && in);
  auto paths = out->paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(paths[0].isRelay);
  EXPECT_EQ(paths[0].remoteAddress, "turn:[::1]:" + std::to_string(turn.port()) + " via " +
                                        rb.address().to_string() + ":" + std::to_string(rb.port()));
  EXPECT_EQ(in->paths().at(0).remoteAddress,
            "turn:" + turn.name() + " via 127.0.0.1:" + std::to_string(rc.port()));
  out.reset();
  in.reset();
  auto closing = [&]() -> asio::awaitable<void> { co_await c->close(); };
  pool.blockOn(closing());
}

// The direct attempt would take the whole handshake timeout (ten minutes
// here) to fail: the relayed one starts after its head start instead, wins,
// and the direct attempt is closed rather than left to time out.
TEST_F(RelayEndpointTest, ADialGoesThroughTheRelayWithoutWaitingOutTheDirectAttempt) {
  auto c = onIpv6Loopback(10min);
  auto finished = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  // The hook may run for more than one connection, and a second set_value would throw, so only the
  // first counts. It holds both objects by shared pointer because it can still run when c closes.
  coreOf(*c).hooksForTests().connectionFinished = [finished, told] {
    if (!told->exchange(true)) finished->set_value();
  };
  // Nobody answers there: a socket that never reads.
  udp::socket blackHole(pool.executor(), udp::endpoint(asio::ip::make_address("::1"), 0));
  auto rb = relayedOf(*b);
  relayedOf(*c);
  auto dialing = asio::co_spawn(
      pool.executor(),
      c->connect(NodeAddr{b->nodeId(), std::nullopt, {blackHole.local_endpoint(), rb}}, "test/1"),
      asio::use_future);
  // A generous bound, far below the handshake timeout.
  ASSERT_EQ(dialing.wait_for(60s), std::future_status::ready);
  auto out = dialing.get();
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->paths().empty());
  EXPECT_TRUE(out->paths()[0].isRelay);
  // The direct attempts that lost end now, not at their timeout.
  auto ended = finished->get_future();
  // The winning connection is still held in out here, so what finished is an attempt that lost.
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
  auto in = pool.blockOn(b->accept());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->remoteNodeId(), c->nodeId());
  EXPECT_TRUE(in->paths().at(0).isRelay);
  out.reset();
  in.reset();
  auto closing = [&]() -> asio::awaitable<void> { co_await c->close(); };
  pool.blockOn(closing());
}

// Reads pattern bytes until the peer finishes the stream or the connection
// fails (`lost` then says how), telling `progress` the count so far.
struct Received {
  // got counts the bytes read and bad those that differ from the pattern; after a failure both
  // still describe what came before it.
  std::uint64_t got = 0, bad = 0;
  std::optional<Error::Kind> lost;
};
asio::awaitable<Received> readPattern(RecvStream& in,
                                      std::function<void(std::uint64_t)> progress = {}) {
  Received r;
  std::vector<std::uint8_t> buf(64 * 1024);
  try {
    for (;;) {
      auto n = co_await in.readSome(buf);
      if (n == 0) break;
      // The offset counts from the start of the stream, not of the buffer, so it does not matter
      // how reads split the data.
      for (std::size_t i = 0; i < n; ++i) r.bad += buf[i] != patternAt(r.got + i);
      r.got += n;
      if (progress) progress(r.got);
    }
  } catch (const Error& e) {
    r.lost = e.kind();
  }
  co_return r;
}

// Sends whole buffers only, so total must be a multiple of 256 KiB: 4 MiB is 16 of them, while one
// byte more would send a 17th in full.
asio::awaitable<void> writePattern(SendStream& out, std::uint64_t total) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (std::uint64_t off = 0; off < total; off += buf.size()) {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = patternAt(off + i);
    co_await out.writeAll(buf);
  }
  co_await out.finish();
}

TEST_F(RelayEndpointTest, ConnectsThroughTheRelayAndCarriesAStreamIntact) {
  auto [out, in] = connectRelayed();
  ASSERT_TRUE(out && in);
  for (auto* c : {out.get(), in.get()}) {
    auto paths = c->paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_TRUE(paths[0].selected);
    EXPECT_TRUE(paths[0].isRelay);
    EXPECT_FALSE(paths[0].isDirectIp);
    EXPECT_NE(paths[0].remoteAddress.find("turn:" + turn.name()), std::string::npos)
        << paths[0].remoteAddress;
  }
  constexpr std::uint64_t kTotal = 4u << 20;
  // Reading runs beside the writing below, and the reply goes out only after the whole stream was
  // read, so "ok" also shows that its end arrived.
  auto reading = asio::co_spawn(
      pool.executor(),
      [in = in]() -> asio::awaitable<Received> {
        auto stream = co_await in->acceptBi();
        auto r = co_await readPattern(*stream.recv);
        std::vector<std::uint8_t> ok{'o', 'k'};
        co_await stream.send->writeAll(ok);
        co_await stream.send->finish();
        co_return r;
      },
      asio::use_future);
  auto writing = [out = out]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto stream = co_await out->openBi();
    co_await writePattern(*stream.send, kTotal);
    co_return co_await stream.recv->read(16);
  };
  EXPECT_EQ(pool.blockOn(writing()), (std::vector<std::uint8_t>{'o', 'k'}));
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto r = reading.get();
  EXPECT_EQ(r.got, kTotal);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_FALSE(r.lost);
}

TEST_F(RelayEndpointTest, ARelayThatDiesMidStreamFailsTheConnectionNeverItsBytes) {
  auto [out, in] = connectRelayed();
  ASSERT_TRUE(out && in);
  constexpr std::uint64_t kTotal = 256u << 20;  // far more than goes before the kill
  std::promise<void> someArrived;
  auto reading = asio::co_spawn(
      pool.executor(),
      [&, in = in]() -> asio::awaitable<Received> {
        auto stream = co_await in->acceptBi();
        bool told = false;
        auto checking = readPattern(*stream.recv, [&](std::uint64_t got) {
          // Progress is told after each read, but the promise can be set only once, at the first
          // count of 1 MiB or more.
          if (told || got < (1u << 20)) return;
          told = true;
          someArrived.set_value();
        });
        co_return co_await std::move(checking);
      },
      asio::use_future);
  auto writing = asio::co_spawn(
      pool.executor(),
      [out = out]() -> asio::awaitable<bool> {
        auto stream = co_await out->openBi();
        try {
          co_await writePattern(*stream.send, kTotal);
        } catch (const Error&) {
          co_return true;  // failed, as it must
        }
        co_return false;
      },
      asio::use_future);
  ASSERT_EQ(someArrived.get_future().wait_for(60s), std::future_status::ready);
  turn.kill();
  ASSERT_EQ(writing.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto r = reading.get();
  // At least the first MiB came and not all 256, so the relay died mid-stream; what did arrive
  // must still match the pattern.
  EXPECT_GE(r.got, 1u << 20);
  EXPECT_LT(r.got, kTotal);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_EQ(r.lost, Error::Kind::connectionLost);
  auto close = out->closeInfo();
  ASSERT_TRUE(close);
  // With the relay gone no close can get through, so the connection ends by the four seconds of
  // silence set in options().
  EXPECT_EQ(close->kind, CloseInfo::Kind::idleTimeout);
}

// The connection through coturn leaves it for a direct path once the
// dialer learns one (here from a direct connection of its own to the same
// node), with a stream half written before the move and half after.
TEST_F(RelayEndpointTest, ARelayedConnectionMovesToADirectPathWithItsStreamIntact) {
  // Outlives the test's body: a search cut short ends in the endpoint's close.
  auto searchEnded = std::make_shared<std::promise<bool>>();
  // Set before dialing, so that the search of the relayed connection cannot end unseen.
  coreOf(*a).hooksForTests().directSearchEnded = [searchEnded](bool moved, std::size_t) {
    searchEnded->set_value(moved);
  };
  auto [out, in] = connectRelayed();
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(out->paths().at(0).isRelay);
  constexpr std::uint64_t kHalf = 2u << 20;
  std::promise<void> halfArrived, moved;
  auto reading = asio::co_spawn(
      pool.executor(),
      [&, in = in]() -> asio::awaitable<Received> {
        auto stream = co_await in->acceptBi();
        bool told = false;
        auto checking = readPattern(*stream.recv, [&](std::uint64_t got) {
          if (told || got < kHalf) return;
          told = true;
          halfArrived.set_value();
        });
        co_return co_await std::move(checking);
      },
      asio::use_future);
  auto writing = asio::co_spawn(
      pool.executor(),
      [&, out = out]() -> asio::awaitable<void> {
        auto stream = co_await out->openBi();
        std::vector<std::uint8_t> buf(256 * 1024);
        for (std::uint64_t off = 0; off < 2 * kHalf; off += buf.size()) {
          // True once, at 2 MiB after eight buffers, since kHalf is a multiple of the buffer size;
          // get_future would throw on a second call. The wait blocks the pool thread it runs on.
          // If it times out, the failure is recorded and writing goes on, so the reader still gets
          // its end.
          if (off == kHalf && moved.get_future().wait_for(60s) != std::future_status::ready)
            ADD_FAILURE() << "never moved";
          for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = patternAt(off + i);
          co_await stream.send->writeAll(buf);
        }
        co_await stream.send->finish();
      },
      asio::use_future);
  ASSERT_EQ(halfArrived.get_future().wait_for(60s), std::future_status::ready);
  auto direct = [&]() -> asio::awaitable<void> {
    // Given b's own socket address and no relayed one, so this second connection is direct. It is
    // let go when the coroutine ends; the first one has to move by itself.
    auto dialing =
        a->connect(NodeAddr{b->nodeId(), std::nullopt, {loopback(portOf(*b))}}, "test/1");
    auto c = co_await std::move(dialing);
    auto accepting = b->accept();
    auto accepted = co_await std::move(accepting);
    EXPECT_FALSE(c->paths().at(0).isRelay);
  };
  pool.blockOn(direct());
  auto ended = searchEnded->get_future();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  auto paths = out->paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_FALSE(paths[0].isRelay);
  EXPECT_EQ(paths[0].remoteAddress, "127.0.0.1:" + std::to_string(portOf(*b)));
  // Released only after the path was checked, so the second half is written with the connection
  // already on the direct path.
  moved.set_value();
  ASSERT_EQ(writing.wait_for(60s), std::future_status::ready);
  // Yields no value, but rethrows what the writer threw.
  writing.get();
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto r = reading.get();
  EXPECT_EQ(r.got, 2 * kHalf);
  EXPECT_EQ(r.bad, 0u);
  EXPECT_FALSE(r.lost);
  // The accepting side must have followed the move too, not just the dialer.
  EXPECT_FALSE(in->paths().at(0).isRelay);
}

}  // namespace
}  // namespace peernet::test
