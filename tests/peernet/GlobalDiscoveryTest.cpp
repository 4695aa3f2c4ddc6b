#include <gtest/gtest.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/DhtDirectory.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <asio/post.hpp>
#include <filesystem>

#include "peernet/Harness.hpp"
#include "support/TempDirectory.hpp"

// g++ 12 reports coroutine frames of inlined lambdas as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace peernet::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kAlpn = "vesk/control/1";

EndpointOptions dhtOptions(std::uint16_t seedPort) {
  auto o = quietOptions();  // no local discovery: the DHT is the only way
  o.globalDiscovery = true;
  o.dhtBootstrap = {"127.0.0.1:" + std::to_string(seedPort)};
  return o;
}

asio::awaitable<void> expectNoAddress(Endpoint& from, const NodeId& to, const char* why) {
  try {
    auto dial = from.connect(NodeAddr{to, std::nullopt, {}}, kAlpn);
    co_await std::move(dial);
    ADD_FAILURE() << why << ": connected";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::connect) << why << ": " << e.what();
  }
}

TEST(GlobalDiscoveryTest, ReachesANodeByItsIdAloneThroughTheDht) {
  Pool pool;
  vesk::TempDirectory dir;
  auto run = [&]() -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    detail::DhtDirectory::Options seedOptions;
    seedOptions.listenAddress = "127.0.0.1";
    auto opening = detail::DhtDirectory::open(strand, SecretKey::generate(), seedOptions);
    auto seed = co_await std::move(opening);

    // B's record reaching a DHT node shows in its log; the line comes on
    // B's own thread and is handed to this strand.
    detail::Signal storedSignal(strand);
    bool stored = false;
    auto optionsB = dhtOptions(seed->port());
    optionsB.log = [&, strand](LogLevel, std::string_view line) {
      if (line.find("stored our addresses on ") == std::string_view::npos ||
          line.find(" on 0 nodes") != std::string_view::npos)
        return;
      asio::post(strand, [&] {
        stored = true;
        storedSignal.notify();
      });
    };
    optionsB.dhtStatePath = (dir.path() / "dht-state").string();
    auto keyB = SecretKey::generate();
    auto bindB = Endpoint::bind(strand, keyB, {kAlpn}, loopback(0), optionsB);
    auto b = co_await std::move(bindB);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stored && std::chrono::steady_clock::now() < deadline)
      co_await storedSignal.wait(deadline);
    EXPECT_TRUE(stored);

    auto bindA = Endpoint::bind(strand, SecretKey::generate(), {kAlpn}, loopback(0),
                                dhtOptions(seed->port()));
    auto a = co_await std::move(bindA);
    auto dial = a->connect(NodeAddr{keyB.publicKey(), std::nullopt, {}}, kAlpn);
    auto c = co_await std::move(dial);
    EXPECT_EQ(c->remoteNodeId(), keyB.publicKey());
    auto accepting = b->accept();
    auto s = co_await std::move(accepting);
    EXPECT_EQ(s->remoteNodeId(), a->nodeId());

    auto stranger = SecretKey::generate().publicKey();
    auto unknown = expectNoAddress(*a, stranger, "a node nobody published");
    co_await std::move(unknown);

    auto off = dhtOptions(seed->port());
    off.globalDiscovery = false;
    auto bindOff = Endpoint::bind(strand, SecretKey::generate(), {kAlpn}, loopback(0), off);
    auto withoutDht = co_await std::move(bindOff);
    auto noLookup = expectNoAddress(*withoutDht, keyB.publicKey(), "global discovery off");
    co_await std::move(noLookup);

    co_await withoutDht->close();
    co_await a->close();
    co_await b->close();
    EXPECT_TRUE(std::filesystem::exists(optionsB.dhtStatePath));
    seed->close();
  };
  pool.blockOn(run());
}

}  // namespace
}  // namespace peernet::test
