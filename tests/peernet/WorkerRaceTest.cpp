// What the endpoint's workers read stays alive and the strand never waits
// for them, in interleavings that the test hooks make happen every time.

#include <gtest/gtest.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/EndpointImpl.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "peernet/Harness.hpp"

namespace peernet::test {
namespace {

using namespace std::chrono_literals;

// Long enough for anything that is going to happen at all.
constexpr auto kPatience = 30s;

detail::TestHooks& hooksOf(Endpoint& e) {
  return static_cast<detail::EndpointImpl&>(e).core().hooksForTests();
}

bool readsStreamBytes(const detail::SealBatch& b) {
  for (const auto& job : b.jobs)
    if (job.sourceCount > 0) return true;
  return false;
}

// Holds the first batch of stream bytes that a worker is about to seal once
// armed, until released.
struct HeldBatch {
  std::atomic<bool> armed = false;
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  void install(detail::TestHooks& hooks) {
    hooks.beforeSealing = [this](const detail::SealBatch& b) {
      if (!readsStreamBytes(b) || !armed.exchange(false)) return;
      held.set_value();
      released.wait();
    };
  }
  ~HeldBatch() {
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
  }
};

struct Endpoints {
  Pool pool;
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Connection> clientSide, serverSide;

  // `prepare` runs on the client's endpoint before any traffic.
  template <class Prepare>
  explicit Endpoints(Prepare prepare) {
    auto ex = pool.executor();
    auto run = [&]() -> asio::awaitable<void> {
      auto loop = std::optional<asio::ip::udp::endpoint>(loopback(0));
      auto bindServer = Endpoint::bind(ex, SecretKey::generate(), {"test/1"}, loop, quietOptions());
      server = co_await std::move(bindServer);
      auto bindClient = Endpoint::bind(ex, SecretKey::generate(), {"test/1"}, loop, quietOptions());
      client = co_await std::move(bindClient);
      prepare(hooksOf(*client));
      NodeAddr addr{server->nodeId(), std::nullopt, {loopback(portOf(*server))}};
      auto dial = client->connect(addr, "test/1");
      clientSide = co_await std::move(dial);
      serverSide = co_await server->accept();
    };
    pool.blockOn(run());
  }
  ~Endpoints() {
    auto closeBoth = [&]() -> asio::awaitable<void> {
      co_await client->close();
      co_await server->close();
    };
    pool.blockOn(closeBoth());
  }
};

bool arrives(std::future<void>& f) { return f.wait_for(kPatience) == std::future_status::ready; }

// Starts a stream both sides have seen, then has a worker hold the next
// batch of its bytes before copying them in.
struct HeldStream {
  BiStream mine, theirs;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(256 << 10, 0x5a);

  bool start(Endpoints& e, HeldBatch& batch) {
    auto run = [&]() -> asio::awaitable<void> {
      mine = co_await e.clientSide->openBi();
      auto first = std::span(bytes).first(1024);
      co_await mine.send->writeAll(first);
      theirs = co_await e.serverSide->acceptBi();
      std::vector<std::uint8_t> got(1024);
      co_await theirs.recv->readExact(got);
      batch.armed = true;
      co_await mine.send->writeAll(bytes);
    };
    e.pool.blockOn(run());
    auto held = batch.held.get_future();
    return arrives(held);
  }
};

// The peer stops reading a stream, finishes its own half, then closes the
// connection, all while a worker holds a batch of that stream's bytes not
// yet copied into the packets; the application has let go of the stream.
// The connection finishes without waiting for the worker, and the bytes
// are still there when the worker copies them (AddressSanitizer sees it
// otherwise).
TEST(WorkerRaceTest, AStreamThePeerClosesStaysWhileAWorkerHoldsItsBytes) {
  HeldBatch batch;
  std::promise<void> finishedPromise;
  auto finished = finishedPromise.get_future();
  std::atomic<bool> finishedOnce = false;
  Endpoints e([&](detail::TestHooks& hooks) {
    batch.install(hooks);
    hooks.connectionFinished = [&] {
      if (!finishedOnce.exchange(true)) finishedPromise.set_value();
    };
  });
  HeldStream stream;
  ASSERT_TRUE(stream.start(e, batch)) << "no batch of stream bytes reached a worker";

  stream.mine = {};  // the application lets go of its stream (not of the connection)
  auto peerCloses = [&]() -> asio::awaitable<void> {
    stream.theirs.recv->stop(7);
    co_await stream.theirs.send->finish();
    e.serverSide->close(9, "done");
  };
  e.pool.blockOn(peerCloses());
  EXPECT_TRUE(arrives(finished)) << "the connection waited for the worker";
  batch.release.set_value();
}

// Closing a connection while a worker holds one of its batches returns at
// once; the close goes out once the worker is done, and the peer reads its
// code and reason.
TEST(WorkerRaceTest, ACloseWhileAWorkerHoldsABatchDoesNotWaitForIt) {
  HeldBatch batch;
  Endpoints e([&](detail::TestHooks& hooks) { batch.install(hooks); });
  HeldStream stream;
  ASSERT_TRUE(stream.start(e, batch)) << "no batch of stream bytes reached a worker";

  auto closing = [&]() -> asio::awaitable<CloseInfo> {
    e.clientSide->close(4, "enough");
    co_return co_await e.clientSide->closed();
  };
  auto closed = std::async(std::launch::async, [&] { return e.pool.blockOn(closing()); });
  bool returned = closed.wait_for(kPatience) == std::future_status::ready;
  batch.release.set_value();
  ASSERT_TRUE(returned) << "the close waited for the worker";
  EXPECT_EQ(closed.get().code, 4u);

  auto peerHears = [&]() -> asio::awaitable<CloseInfo> {
    co_return co_await e.serverSide->closed();
  };
  auto info = e.pool.blockOn(peerHears());
  EXPECT_EQ(info.kind, CloseInfo::Kind::application) << info.describe();
  EXPECT_TRUE(info.byPeer);
  EXPECT_EQ(info.code, 4u);
  EXPECT_EQ(info.reason, "enough");
}

}  // namespace
}  // namespace peernet::test
