// The socket refuses every batch of datagrams once, as a full send buffer
// does (EAGAIN), and takes it when it comes again. Everything an endpoint
// sends must still arrive: the handshake, stream bytes, and the close, which
// is written only once.
//
// This test program stands in for sendmsg, so that it can refuse: the
// library's calls reach this definition before the C library's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <PeerNet/Endpoint.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "peernet/Harness.hpp"

namespace {

// What the stand-in refuses. A program-wide switch: sendmsg has no other
// way to reach it.
struct Refusals {
  std::mutex mutex;
  bool on = false;
  std::unordered_multiset<std::size_t> refused;  // batches refused once, by content
  std::uint64_t count = 0;
};
Refusals& refusals() {
  static Refusals r;
  return r;
}

std::size_t contentOf(const msghdr* msg) {
  std::size_t h = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
    std::string_view bytes(static_cast<const char*>(msg->msg_iov[i].iov_base),
                           msg->msg_iov[i].iov_len);
    h = h * 1099511628211u ^ std::hash<std::string_view>{}(bytes);
  }
  return h;
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Real = ssize_t (*)(int, const msghdr*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmsg"));
  {
    auto& r = refusals();
    std::lock_guard lock(r.mutex);
    if (r.on) {
      auto content = contentOf(msg);
      auto again = r.refused.find(content);
      if (again == r.refused.end()) {
        r.refused.insert(content);
        ++r.count;
        errno = EAGAIN;
        return -1;
      }
      r.refused.erase(again);
    }
  }
  return real(fd, msg, flags);
}

namespace peernet::test {
namespace {

using namespace std::chrono_literals;

class FullSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = quietOptions();
    options.idleTimeout = 5s;  // a close that never came shows as an idle timeout
    auto ex = pool.executor();
    auto bindBoth = [&]() -> asio::awaitable<void> {
      auto loop = std::optional<asio::ip::udp::endpoint>(loopback(0));
      auto bindServer = Endpoint::bind(ex, SecretKey::generate(), {kAlpn}, loop, options);
      server = co_await std::move(bindServer);
      auto bindClient = Endpoint::bind(ex, SecretKey::generate(), {"unused/1"}, loop, options);
      client = co_await std::move(bindClient);
    };
    pool.blockOn(bindBoth());
    setRefusing(true);
  }
  void TearDown() override {
    setRefusing(false);
    auto closeBoth = [&]() -> asio::awaitable<void> {
      co_await client->close();
      co_await server->close();
    };
    pool.blockOn(closeBoth());
  }
  static void setRefusing(bool on) {
    std::lock_guard lock(refusals().mutex);
    refusals().on = on;
    refusals().refused.clear();
  }
  static std::uint64_t refusedSoFar() {
    std::lock_guard lock(refusals().mutex);
    return refusals().count;
  }
  asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> connect() {
    NodeAddr addr{server->nodeId(), std::nullopt, {loopback(portOf(*server))}};
    auto dial = client->connect(addr, kAlpn);
    auto c = co_await std::move(dial);
    auto s = co_await server->accept();
    co_return std::pair{c, s};
  }

  static constexpr const char* kAlpn = "peernet/test/1";
  Pool pool;
  std::shared_ptr<Endpoint> server, client;
};

TEST_F(FullSocketTest, TheCloseReachesThePeer) {
  auto run = [&]() -> asio::awaitable<void> {
    auto [c, s] = co_await connect();
    auto before = refusedSoFar();
    c->close(3, "socket was full");
    auto info = co_await s->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::application) << info.describe();
    EXPECT_TRUE(info.byPeer);
    EXPECT_EQ(info.code, 3u);
    EXPECT_EQ(info.reason, "socket was full");
    EXPECT_GT(refusedSoFar(), before);  // the close itself was refused once
  };
  pool.blockOn(run());
}

TEST_F(FullSocketTest, StreamBytesArriveIntact) {
  constexpr std::size_t kTotal = 8 << 20;
  auto byteAt = [](std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); };
  auto run = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto [c, s] = co_await connect();
    auto send = [&, c = c]() -> asio::awaitable<void> {
      auto out = co_await c->openBi();
      std::vector<std::uint8_t> data(kTotal);
      for (std::size_t i = 0; i < kTotal; ++i) data[i] = byteAt(i);
      co_await out.send->writeAll(data);
      co_await out.send->finish();
    };
    auto receive = [&, s = s]() -> asio::awaitable<std::size_t> {
      auto in = co_await s->acceptBi();
      std::vector<std::uint8_t> buf(1 << 16);
      std::size_t got = 0, bad = 0;
      for (;;) {
        auto n = co_await in.recv->readSome(buf);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) bad += buf[i] != byteAt(got + i);
        got += n;
      }
      EXPECT_EQ(bad, 0u);
      co_return got;
    };
    auto sending = send();
    auto receiving = receive();
    auto both = std::move(sending) && std::move(receiving);
    co_return co_await std::move(both);
  };
  EXPECT_EQ(pool.blockOn(run()), kTotal);
  EXPECT_GT(refusedSoFar(), 100u);
}

}  // namespace
}  // namespace peernet::test
