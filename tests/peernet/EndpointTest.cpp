#include <gtest/gtest.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/EndpointImpl.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <algorithm>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "peernet/Harness.hpp"

namespace peernet::test {
namespace {

using namespace std::chrono_literals;

// Bytes whose value depends on their offset, so that loss, duplication or
// reordering shows up as a mismatch.
std::uint8_t patternAt(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 0x9E3779B1u) >> 24 ^ (i >> 20));
}

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

asio::awaitable<std::vector<std::uint8_t>> readAll(RecvStream& r) {
  std::vector<std::uint8_t> all;
  for (;;) {
    auto chunk = co_await r.read(65536);
    if (chunk.empty()) co_return all;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

// Reads a stream of patternAt bytes (from `base` on) to its end and checks
// them; returns how many bytes came.
asio::awaitable<std::uint64_t> readPattern(RecvStream& r, std::uint64_t base = 0) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t got = 0, bad = 0;
  for (;;) {
    auto n = co_await r.readSome(buf);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) bad += buf[i] != patternAt(base + got + i);
    got += n;
  }
  EXPECT_EQ(bad, 0u);
  co_return got;
}

// Reads the answer readPatternAndAnswer gives, to its end: a stream let go
// before its end tells the peer to stop sending, and the answer's finish
// could fail.
asio::awaitable<void> awaitAnswer(RecvStream& r) {
  auto answer = co_await readAll(r);
  EXPECT_EQ(answer, bytesOf("ok"));
}

// Reads as readPattern does, then answers "ok" and finishes.
asio::awaitable<std::uint64_t> readPatternAndAnswer(BiStream s) {
  auto got = co_await readPattern(*s.recv);
  auto ok = bytesOf("ok");
  co_await s.send->writeAll(ok);
  co_await s.send->finish();
  co_return got;
}

// Writes `total` patternAt bytes (from `base` on) in writes of the given
// sizes, in turn.
asio::awaitable<void> writePattern(SendStream& s, std::uint64_t total,
                                   std::vector<std::size_t> sizes, std::uint64_t base = 0) {
  std::vector<std::uint8_t> buf(*std::max_element(sizes.begin(), sizes.end()));
  std::uint64_t off = 0;
  for (std::size_t i = 0; off < total; ++i) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(sizes[i % sizes.size()], total - off));
    for (std::size_t k = 0; k < n; ++k) buf[k] = patternAt(base + off + k);
    co_await s.writeAll(std::span(buf.data(), n));
    off += n;
  }
}

// Writes `total` patternAt bytes in 1 MiB writes, finishes, then waits for
// the answer readPatternAndAnswer gives.
asio::awaitable<void> writePatternAndAwaitAnswer(BiStream s, std::uint64_t total) {
  std::vector<std::size_t> sizes = {1 << 20};
  co_await writePattern(*s.send, total, sizes);
  co_await s.send->finish();
  co_await awaitAnswer(*s.recv);
}

// Awaits `op`, which must fail with an Error of `kind`. Returns that error,
// or nothing (after a test failure) if `op` succeeded.
template <class T>
asio::awaitable<std::optional<Error>> expectError(Error::Kind kind, asio::awaitable<T> op,
                                                  std::string_view ifItSucceeds) {
  try {
    co_await std::move(op);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    co_return e;
  }
  ADD_FAILURE() << ifItSucceeds;
  co_return std::nullopt;
}

// That the error expectError returned, if any, says `text`.
void expectMentions(const std::optional<Error>& e, std::string_view text) {
  if (e) {
    EXPECT_NE(std::string(e->what()).find(text), std::string::npos) << e->what();
  }
}

struct Pair {
  std::shared_ptr<Endpoint> server, client;
  SecretKey serverKey = SecretKey::generate();
  SecretKey clientKey = SecretKey::generate();
};

class EndpointTest : public ::testing::TestWithParam<Protection> {
 protected:
  // Options as given, protected the way the test runs.
  static EndpointOptions protectedAsTested(EndpointOptions options) {
    options.protectOnWorkers = GetParam().onWorkers;
    options.receiveHelper = GetParam().receiveHelper;
    return options;
  }

  // What a transfer of many packets shows of where their protection ran:
  // nowhere but inline, or mostly on the endpoint's threads.
  static void expectProtectedAsTested(const ConnectionStats& sender,
                                      const ConnectionStats& receiver) {
    if (!GetParam().onWorkers) {
      for (const auto& s : {sender, receiver}) {
        EXPECT_EQ(s.packetsOpenedByReceiver, 0u);
        EXPECT_EQ(s.packetsSealedByWorkers, 0u);
        EXPECT_EQ(s.protectionFallbacks, 0u);
      }
      return;
    }
    EXPECT_GE(sender.packetsSealedByWorkers * 10, sender.packetsSent * 9);
    EXPECT_GE(receiver.packetsOpenedByReceiver * 10, receiver.packetsReceived * 9);
    for (const auto& s : {sender, receiver})
      EXPECT_LE(s.protectionFallbacks * 20, s.packetsSent + s.packetsReceived)
          << s.protectionFallbacks << " of " << s.packetsSent + s.packetsReceived;
  }

  Pair bindPair(std::vector<std::string> serverAlpns, EndpointOptions options = quietOptions()) {
    options = protectedAsTested(options);
    Pair p;
    auto ex = pool.executor();
    auto bindBoth = [&]() -> asio::awaitable<void> {
      auto loop = std::optional<asio::ip::udp::endpoint>(loopback(0));
      // Arguments are bound before co_await (g++ 12 mishandles temporaries there).
      auto bindServer = Endpoint::bind(ex, p.serverKey, serverAlpns, loop, options);
      p.server = co_await std::move(bindServer);
      auto bindClient = Endpoint::bind(ex, p.clientKey, {"unused/1"}, loop, options);
      p.client = co_await std::move(bindClient);
    };
    pool.blockOn(bindBoth());
    return p;
  }

  NodeAddr addressOf(const Pair& p) {
    return NodeAddr{p.server->nodeId(), std::nullopt, {loopback(portOf(*p.server))}};
  }

  // Dials the server of `p` and accepts there: the client's side, then the server's.
  asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> connectPair(
      Pair& p, std::string alpn) {
    auto dial = p.client->connect(addressOf(p), std::move(alpn));
    auto client = co_await std::move(dial);
    auto server = co_await p.server->accept();
    co_return std::pair{client, server};
  }

  // Connects, then runs `send` on the client's side and `receive` on the
  // server's at once; returns what `receive` returned.
  template <class Send, class Receive>
  std::uint64_t transfer(Pair& p, Send& send, Receive& receive) {
    auto run = [&]() -> asio::awaitable<std::uint64_t> {
      using namespace asio::experimental::awaitable_operators;
      auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
      auto sending = send(client);
      auto receiving = receive(server);
      auto both = std::move(sending) && std::move(receiving);
      co_return co_await std::move(both);
    };
    return pool.blockOn(run());
  }
  void closeAll(Pair& p) {
    auto closeBoth = [&]() -> asio::awaitable<void> {
      co_await p.client->close();
      co_await p.server->close();
    };
    pool.blockOn(closeBoth());
  }

  Pool pool;
};

TEST_P(EndpointTest, HandshakeProvesBothKeysAndSelectsTheAlpn) {
  auto p = bindPair({"other/1", "vesk/control/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/control/1");
    EXPECT_EQ(client->remoteNodeId(), p.serverKey.publicKey());
    EXPECT_EQ(server->remoteNodeId(), p.clientKey.publicKey());
    EXPECT_EQ(client->alpn(), "vesk/control/1");
    EXPECT_EQ(server->alpn(), "vesk/control/1");

    auto out = co_await client->openBi();
    auto ping = bytesOf("ping");
    co_await out.send->writeAll(ping);
    co_await out.send->finish();
    auto in = co_await server->acceptBi();
    auto got = co_await readAll(*in.recv);
    EXPECT_EQ(got, ping);
    auto pong = bytesOf("pong");
    co_await in.send->writeAll(pong);
    co_await in.send->finish();
    auto answer = co_await readAll(*out.recv);
    EXPECT_EQ(answer, pong);

    auto paths = client->paths();
    EXPECT_EQ(paths.size(), 1u);
    if (!paths.empty()) {
      EXPECT_TRUE(paths[0].selected);
      EXPECT_TRUE(paths[0].isDirectIp);
      EXPECT_FALSE(paths[0].isRelay);
      EXPECT_EQ(paths[0].remoteAddress, "127.0.0.1:" + std::to_string(portOf(*p.server)));
    }
  };
  pool.blockOn(run());
  closeAll(p);
}

TEST_P(EndpointTest, DialsThatCannotProveThePeerAreRefused) {
  struct Case {
    const char* name;
    bool wrongNodeId;
    std::string alpn;
  };
  const Case cases[] = {
      {"another node id", true, "vesk/control/1"},
      {"no common ALPN", false, "vesk/control/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = bindPair({"vesk/control/1", "vesk/blobs/1"});
    auto addr = addressOf(p);
    if (c.wrongNodeId) addr.nodeId = SecretKey::generate().publicKey();
    auto run = [&]() -> asio::awaitable<void> {
      auto dial = p.client->connect(addr, c.alpn);
      co_await expectError(Error::Kind::connect, std::move(dial), "connected");
    };
    pool.blockOn(run());
    closeAll(p);
  }
}

// Handshakes that fail on the accepting side are reported through accept(),
// when asked for: together while nobody accepts, then at most once a
// second, and never ahead of a connection that succeeded.
TEST_P(EndpointTest, FailedIncomingHandshakesAreReportedTogetherAndAtMostOnceASecond) {
  auto options = quietOptions();
  options.reportFailedHandshakes = true;
  auto p = bindPair({"vesk/control/1"}, options);
  auto failedDial = [&](bool wrongNodeId) -> asio::awaitable<void> {
    auto addr = addressOf(p);
    if (wrongNodeId) addr.nodeId = SecretKey::generate().publicKey();
    auto dial = p.client->connect(addr, wrongNodeId ? "vesk/control/1" : "vesk/control/2");
    co_await expectError(Error::Kind::connect, std::move(dial), "connected");
  };
  auto run = [&]() -> asio::awaitable<void> {
    // The dialler refuses the key, then twice there is no common ALPN.
    co_await failedDial(true);
    co_await failedDial(false);
    co_await failedDial(false);
    auto firstAt = std::chrono::steady_clock::now();  // no later than the first report
    auto accepting = p.server->accept();
    auto first = co_await expectError(Error::Kind::connect, std::move(accepting), "accepted");
    expectMentions(first, "3 incoming handshakes failed, the last from 127.0.0.1:");
    expectMentions(first, "TLS alert 120");

    co_await failedDial(true);
    co_await failedDial(false);
    auto [client, server] = co_await connectPair(p, "vesk/control/1");
    EXPECT_EQ(server->remoteNodeId(), p.client->nodeId());
    accepting = p.server->accept();
    auto second = co_await expectError(Error::Kind::connect, std::move(accepting), "accepted");
    EXPECT_GE(std::chrono::steady_clock::now() - firstAt, 1s);
    expectMentions(second, "2 incoming handshakes failed");
  };
  pool.blockOn(run());
  closeAll(p);
}

// Log lines an endpoint gives its hook, kept for a test to read.
class CapturedLog {
 public:
  LogHook hook() {
    return [this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::string(line));
    };
  }
  // Whether a line at `level` mentions every one of `texts`.
  bool has(LogLevel level, std::initializer_list<std::string_view> texts) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first == level && std::all_of(texts.begin(), texts.end(), [&](auto t) {
               return l.second.find(t) != std::string::npos;
             });
    });
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += std::to_string(int(l.first)) + " " + l.second + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Each endpoint logs its failed handshakes and dials and its closes with
// their causes, and ngtcp2's own lines only when asked.
TEST_P(EndpointTest, TheLogSaysWhatFailedAndWhy) {
  for (bool internals : {false, true}) {
    SCOPED_TRACE(internals ? "with ngtcp2's log" : "without ngtcp2's log");
    CapturedLog serverLog, clientLog;
    auto options = protectedAsTested(quietOptions());
    options.logQuicInternals = internals;
    Pair p;
    auto run = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto loop = std::optional<asio::ip::udp::endpoint>(loopback(0));
      options.log = serverLog.hook();
      auto bindServer = Endpoint::bind(ex, p.serverKey, {"vesk/control/1"}, loop, options);
      p.server = co_await std::move(bindServer);
      options.log = clientLog.hook();
      auto bindClient = Endpoint::bind(ex, p.clientKey, {"unused/1"}, loop, options);
      p.client = co_await std::move(bindClient);

      auto wrong = addressOf(p);
      auto stranger = SecretKey::generate().publicKey();
      wrong.nodeId = stranger;
      auto dial = p.client->connect(wrong, "vesk/control/1");
      co_await expectError(Error::Kind::connect, std::move(dial), "connected");

      auto [client, server] = co_await connectPair(p, "vesk/control/1");
      client->close(3, "bye");
      co_await server->closed();
    };
    pool.blockOn(run());
    closeAll(p);
    auto port = std::to_string(portOf(*p.server));
    EXPECT_TRUE(clientLog.has(
        LogLevel::warning, {"handshake with 127.0.0.1:" + port, "failed", "peer proved node id"}))
        << clientLog.all();
    EXPECT_TRUE(clientLog.has(LogLevel::info, {"dial to", "failed", "peer proved node id"}))
        << clientLog.all();
    EXPECT_TRUE(serverLog.has(LogLevel::warning, {"incoming handshake from 127.0.0.1:", "failed"}))
        << serverLog.all();
    EXPECT_TRUE(serverLog.has(LogLevel::info, {"closed by peer with code 3: bye"}))
        << serverLog.all();
    EXPECT_EQ(serverLog.has(LogLevel::debug, {"quic: "}), internals);
    EXPECT_EQ(clientLog.has(LogLevel::debug, {"quic: "}), internals);
  }
}

TEST_P(EndpointTest, ApplicationCloseCodeAndReasonReachThePeer) {
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    client->close(2, "bad transfer header");
    auto info = co_await server->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::application);
    EXPECT_TRUE(info.byPeer);
    EXPECT_EQ(info.code, 2u);
    EXPECT_EQ(info.reason, "bad transfer header");
    auto mine = co_await client->closed();
    EXPECT_FALSE(mine.byPeer);
    EXPECT_EQ(mine.code, 2u);
    // Operations after the close fail with the close as their reason.
    auto accepting = server->acceptBi();
    auto e = co_await expectError(Error::Kind::connectionLost, std::move(accepting),
                                  "accepted a stream on a closed connection");
    if (e) {
      EXPECT_TRUE(e->close().has_value());
      EXPECT_EQ(e->close().value_or(CloseInfo{}).code, 2u);
    }
  };
  pool.blockOn(run());
  closeAll(p);
}

TEST_P(EndpointTest, ReadExactFailsClearlyWhenTheStreamEndsFirst) {
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto out = co_await client->openBi();
    std::vector<std::uint8_t> twenty(20, 7);
    co_await out.send->writeAll(twenty);
    co_await out.send->finish();
    auto in = co_await server->acceptBi();
    std::vector<std::uint8_t> header(32);
    auto reading = in.recv->readExact(header);
    auto e = co_await expectError(Error::Kind::finishedEarly, std::move(reading),
                                  "read 32 bytes from a 20-byte stream");
    expectMentions(e, "20 of 32");
  };
  pool.blockOn(run());
  closeAll(p);
}

TEST_P(EndpointTest, PeerResetAndPendingReadsFailWithClearErrors) {
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto out = co_await client->openBi();
    auto hello = bytesOf("hello");
    co_await out.send->writeAll(hello);
    auto in = co_await server->acceptBi();
    std::vector<std::uint8_t> five(5);
    co_await in.recv->readExact(five);
    EXPECT_EQ(five, hello);
    out.send->reset(9);
    auto reading = in.recv->read(10);
    co_await expectError(Error::Kind::streamReset, std::move(reading), "read from a reset stream");
    // A read waiting when the connection closes fails too.
    auto second = co_await client->openBi();
    co_await second.send->writeAll(hello);
    auto in2 = co_await server->acceptBi();
    co_await in2.recv->readExact(five);
    client->close(0, "");
    auto waiting = in2.recv->read(10);
    co_await expectError(Error::Kind::connectionLost, std::move(waiting),
                         "read after the connection closed");
  };
  pool.blockOn(run());
  closeAll(p);
}

TEST_P(EndpointTest, IdleTimeoutEndsASilentConnection) {
  auto options = quietOptions();
  options.idleTimeout = 300ms;
  options.keepAlive = 0ms;
  auto p = bindPair({"vesk/control/1"}, options);
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/control/1");
    auto info = co_await server->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::idleTimeout) << info.describe();
    auto clientInfo = co_await client->closed();
    EXPECT_EQ(clientInfo.kind, CloseInfo::Kind::idleTimeout) << clientInfo.describe();
  };
  pool.blockOn(run());
  closeAll(p);
}

// A dial to an address where nothing answers (a socket that reads nothing)
// fails once the handshake's time is up, rather than waiting on.
TEST_P(EndpointTest, ADialNobodyAnswersFailsAtTheHandshakeTimeout) {
  auto options = quietOptions();
  options.handshakeTimeout = 300ms;
  auto p = bindPair({"vesk/control/1"}, options);
  asio::ip::udp::socket silent(pool.executor(), loopback(0));
  NodeAddr addr{SecretKey::generate().publicKey(), std::nullopt, {silent.local_endpoint()}};
  auto run = [&]() -> asio::awaitable<void> {
    auto dial = p.client->connect(addr, "vesk/control/1");
    auto e = co_await expectError(Error::Kind::connect, std::move(dial),
                                  "connected to a socket that never answered");
    expectMentions(e, "handshake timed out");
  };
  pool.blockOn(run());
  closeAll(p);
}

TEST_P(EndpointTest, KeepAliveHoldsAnIdleConnectionOpen) {
  auto options = quietOptions();
  options.idleTimeout = 400ms;
  options.keepAlive = 100ms;
  auto p = bindPair({"vesk/control/1"}, options);
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/control/1");
    // Waits several idle periods on a timer, then the connection must still
    // carry data.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1200ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_FALSE(client->closeInfo().has_value());
    auto out = co_await client->openBi();
    auto hi = bytesOf("hi");
    co_await out.send->writeAll(hi);
    co_await out.send->finish();
    auto in = co_await server->acceptBi();
    auto got = co_await readAll(*in.recv);
    EXPECT_EQ(got, hi);
  };
  pool.blockOn(run());
  closeAll(p);
}

TEST_P(EndpointTest, ClosingTheEndpointEndsAcceptAndItsConnections) {
  auto p = bindPair({"vesk/control/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/control/1");
    co_await p.server->close();
    auto none = co_await p.server->accept();
    EXPECT_EQ(none, nullptr);
    auto info = co_await client->closed();
    EXPECT_TRUE(info.byPeer) << info.describe();
    auto mine = co_await server->closed();
    EXPECT_EQ(mine.kind, CloseInfo::Kind::endpointClosed);
  };
  pool.blockOn(run());
  closeAll(p);
}

// Forwards datagrams between one client and a server through a socket of its
// own, and can swallow the client's datagrams: a lossy network, on loopback.
class Relay {
 public:
  Relay(asio::any_io_executor ex, asio::ip::udp::endpoint server)
      : state_(std::make_shared<State>(ex, server)) {
    asio::co_spawn(state_->socket.get_executor(), run(state_), asio::detached);
  }
  ~Relay() {
    asio::post(state_->socket.get_executor(), [s = state_] {
      asio::error_code ec;
      s->socket.close(ec);
    });
  }
  asio::ip::udp::endpoint address() const { return state_->socket.local_endpoint(); }
  void dropFromClient(bool on) { state_->drop = on; }
  void dropFromServer(bool on) { state_->dropServer = on; }
  // Swallows every `n`th datagram of the client's from now on (0: none).
  void dropEveryFromClient(unsigned n) { state_->dropEvery = n; }
  // Swallows the client's datagrams from now on until one comes a second
  // time byte for byte, which goes on and ends this. Every packet has its
  // own number, so only a close, which an endpoint sends again unchanged,
  // repeats: of what the client sends while closing, exactly the first
  // close is lost.
  void dropFromClientUntilRepeated() { state_->untilRepeated = true; }
  // Waits until a datagram of the client's was swallowed after `since`.
  asio::awaitable<void> droppedAfter(std::uint64_t since) {
    while (state_->dropped.load() <= since)
      co_await state_->drops.async_receive(asio::use_awaitable);
  }
  std::uint64_t droppedSoFar() const { return state_->dropped.load(); }
  // The client's latest datagram that went on to the server.
  std::vector<std::uint8_t> lastFromClient() const {
    std::lock_guard lock(state_->mutex);
    return state_->last;
  }
  // Sends `datagram` to the server as if the client had: from the relay's
  // address, which the server knows as the client's.
  void inject(std::vector<std::uint8_t> datagram) {
    asio::post(state_->socket.get_executor(), [s = state_, d = std::move(datagram)] {
      asio::error_code ec;
      s->socket.send_to(asio::buffer(d), s->server, 0, ec);
    });
  }

 private:
  struct State {
    State(asio::any_io_executor ex, asio::ip::udp::endpoint s)
        : socket(asio::make_strand(ex), loopback(0)), server(s), drops(ex, 64) {}
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint server;
    std::atomic<bool> drop = false;
    std::atomic<bool> dropServer = false;
    std::atomic<unsigned> dropEvery = 0;
    std::atomic<bool> untilRepeated = false;
    std::uint64_t fromClient = 0;                      // the relay's strand only
    std::vector<std::vector<std::uint8_t>> swallowed;  // the relay's strand only
    std::atomic<std::uint64_t> dropped = 0;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> drops;
    mutable std::mutex mutex;
    std::vector<std::uint8_t> last;  // under `mutex`
  };

  static asio::awaitable<void> run(std::shared_ptr<State> s) {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from, client;
    for (;;) {
      auto [ec, n] = co_await s->socket.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !s->socket.is_open()) co_return;
      if (ec) continue;
      if (from == s->server) {
        if (client.port() != 0 && !s->dropServer)
          s->socket.send_to(asio::buffer(buf.data(), n), client, 0, ec);
        continue;
      }
      client = from;
      if (s->untilRepeated) {
        std::vector<std::uint8_t> datagram(buf.data(), buf.data() + n);
        if (std::find(s->swallowed.begin(), s->swallowed.end(), datagram) == s->swallowed.end()) {
          s->swallowed.push_back(std::move(datagram));
          ++s->dropped;
          s->drops.try_send(asio::error_code{}, 1);
          continue;
        }
        s->untilRepeated = false;
        s->swallowed.clear();
      }
      unsigned every = s->dropEvery;
      if (s->drop || (every && ++s->fromClient % every == 0)) {
        ++s->dropped;
        s->drops.try_send(asio::error_code{}, 1);
        continue;
      }
      {
        std::lock_guard lock(s->mutex);
        s->last.assign(buf.data(), buf.data() + n);
      }
      s->socket.send_to(asio::buffer(buf.data(), n), s->server, 0, ec);
    }
  }

  std::shared_ptr<State> state_;
};

// A connection through `relay`, with one stream on which "hello" went from
// the client to the server.
struct Relayed {
  std::shared_ptr<Connection> client, server;
  BiStream out, in;  // the client's end of the stream, and the server's
};
asio::awaitable<Relayed> connectThrough(Pair& p, Relay& relay, std::string alpn) {
  NodeAddr viaRelay{p.server->nodeId(), std::nullopt, {relay.address()}};
  auto dial = p.client->connect(viaRelay, std::move(alpn));
  Relayed r;
  r.client = co_await std::move(dial);
  r.out = co_await r.client->openBi();
  auto hello = bytesOf("hello");
  co_await r.out.send->writeAll(hello);
  r.server = co_await p.server->accept();
  r.in = co_await r.server->acceptBi();
  std::vector<std::uint8_t> got(hello.size());
  co_await r.in.recv->readExact(got);
  co_return r;
}

// The client's close is lost. Its endpoint stays to answer the server's next
// packet with the close again, so the server hears of it long before its
// idle timeout.
TEST_P(EndpointTest, APeerLearnsOfACloseTheNetworkLost) {
  auto options = quietOptions();
  options.idleTimeout = 10s;
  auto p = bindPair({"vesk/control/1"}, options);
  Relay relay(pool.executor(), loopback(portOf(*p.server)));
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server, out, in] = co_await connectThrough(p, relay, "vesk/control/1");

    relay.dropFromClientUntilRepeated();
    auto hi = bytesOf("hi");
    co_await in.send->writeAll(hi);
    std::vector<std::uint8_t> reply(hi.size());
    co_await out.recv->readExact(reply);
    auto closing = asio::co_spawn(pool.executor(), p.client->close(), asio::use_future);
    co_await client->closed();       // closing: what it sends now is its close
    co_await in.send->writeAll(hi);  // something for the client to answer

    auto info = co_await server->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::application) << info.describe();
    EXPECT_TRUE(info.byPeer);
    closing.get();
  };
  pool.blockOn(run());
  closeAll(p);
}

// A node that restarts knows nothing of the connections it had, but answers
// their packets with stateless resets, keyed by its own key: the peer learns
// at once that the connection is gone, rather than at its idle timeout.
TEST_P(EndpointTest, APeerThatLostTheConnectionResetsIt) {
  auto options = quietOptions();
  options.idleTimeout = 10s;
  auto p = bindPair({"vesk/control/1"}, options);
  auto port = portOf(*p.server);
  Relay relay(pool.executor(), loopback(port));
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server, out, in] = co_await connectThrough(p, relay, "vesk/control/1");

    // The server goes without a word reaching the client, and comes back
    // with the same key on the same port.
    relay.dropFromServer(true);
    co_await p.server->close();
    auto rebind = Endpoint::bind(pool.executor(), p.serverKey, {"vesk/control/1"},
                                 std::optional(loopback(port)), protectedAsTested(options));
    p.server = co_await std::move(rebind);
    relay.dropFromServer(false);

    auto anyone = bytesOf("anyone there? this packet is long enough to be answered");
    co_await out.send->writeAll(anyone);
    auto info = co_await client->closed();
    EXPECT_EQ(info.kind, CloseInfo::Kind::reset) << info.describe();
  };
  pool.blockOn(run());
  closeAll(p);
}

// Anyone can send anything to an endpoint's port, and anyone on the path can
// copy a connection's packets and alter them. None of it may stop the
// endpoint or end, stall or corrupt the connection it names.
TEST_P(EndpointTest, JunkDatagramsLeaveTheEndpointAndItsConnectionWorking) {
  auto p = bindPair({"vesk/control/1"});
  Relay relay(pool.executor(), loopback(portOf(*p.server)));
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server, out, in] = co_await connectThrough(p, relay, "vesk/control/1");
    auto live = relay.lastFromClient();  // a 1-RTT packet of this connection
    EXPECT_FALSE(live.empty() || (live[0] & 0x80));

    std::mt19937 rng(7);
    auto randomBytes = [&](std::size_t n) {
      std::vector<std::uint8_t> b(n);
      for (auto& x : b) x = std::uint8_t(rng());
      return b;
    };
    auto longHeader = [&](std::uint32_t version) {
      auto b = randomBytes(1200);
      b[0] = 0xc0;
      for (int i = 0; i < 4; ++i) b[1 + i] = std::uint8_t(version >> (24 - 8 * i));
      b[5] = 8;   // a destination id of 8 bytes
      b[14] = 8;  // and a source id of 8
      return b;
    };
    std::vector<std::vector<std::uint8_t>> junk = {{}, {0x00}, {0x40}, {0xc0}};
    for (int i = 0; i < 100; ++i) {
      auto altered = live;  // the same connection id, damaged after it
      std::size_t after = 1 + detail::kCidLength;
      for (int k = 0; k < 3; ++k)
        altered[after + rng() % (altered.size() - after)] ^= std::uint8_t(1 + rng() % 255);
      junk.push_back(std::move(altered));
      auto stranger = randomBytes(20 + rng() % 1400);  // an id nobody issued
      stranger[0] = 0x40 | (stranger[0] & 0x3f);
      junk.push_back(std::move(stranger));
    }
    for (int i = 0; i < 20; ++i) {
      junk.push_back(longHeader(1));           // an Initial that does not decrypt
      junk.push_back(longHeader(0x1a2a3a4a));  // a version nobody speaks
    }
    for (auto& d : junk) relay.inject(std::move(d));

    // Both directions still carry bytes, in order and intact.
    auto more = bytesOf("still here");
    co_await out.send->writeAll(more);
    std::vector<std::uint8_t> again(more.size());
    co_await in.recv->readExact(again);
    EXPECT_EQ(again, more);
    co_await in.send->writeAll(more);
    co_await out.recv->readExact(again);
    EXPECT_EQ(again, more);
    // And the endpoint still takes new connections.
    auto fresh = co_await connectPair(p, "vesk/control/1");
    EXPECT_EQ(fresh.first->remoteNodeId(), p.server->nodeId());
  };
  pool.blockOn(run());
  closeAll(p);
}

// Lost packets are sent again from what the stream still holds, byte for
// byte, whichever packets they went in first.
TEST_P(EndpointTest, StreamBytesLostOnTheWayArriveIntact) {
  auto p = bindPair({"vesk/blobs/1"});
  Relay relay(pool.executor(), loopback(portOf(*p.server)));
  NodeAddr viaRelay{p.server->nodeId(), std::nullopt, {relay.address()}};
  constexpr std::uint64_t total = 6u << 20;
  auto run = [&]() -> asio::awaitable<void> {
    auto dial = p.client->connect(viaRelay, "vesk/blobs/1");
    auto client = co_await std::move(dial);
    relay.dropEveryFromClient(37);
    auto out = co_await client->openBi();
    auto server = co_await p.server->accept();
    auto reading = asio::co_spawn(
        pool.executor(),
        [&]() -> asio::awaitable<std::uint64_t> {
          auto in = co_await server->acceptBi();
          co_return co_await readPatternAndAnswer(in);
        },
        asio::use_future);
    // Writes of many sizes, so that packets and retransmissions start and
    // end anywhere in the stream's buffers.
    std::vector<std::size_t> sizes = {1452, 5, 300'000, 70'000, 1, 131'072, 9'999};
    co_await writePattern(*out.send, total, sizes);
    co_await out.send->finish();
    std::vector<std::uint8_t> ok(2);
    co_await out.recv->readExact(ok);
    EXPECT_EQ(ok, bytesOf("ok"));
    EXPECT_EQ(reading.get(), total);
    EXPECT_GT(relay.droppedSoFar(), 100u);
  };
  pool.blockOn(run());
  closeAll(p);
}

std::uint64_t bulkBytes() {
  if (const char* env = std::getenv("PEERNET_BULK_BYTES")) return std::stoull(env);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
  return 64ull << 20;  // instrumented builds run the same path on less data
#else
  return 1ull << 30;
#endif
}

TEST_P(EndpointTest, OneStreamCarriesAGibibyteIntact) {
  const std::uint64_t total = bulkBytes();
  auto p = bindPair({"vesk/blobs/1"});
  ConnectionStats sent, received;
  auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    co_await writePatternAndAwaitAnswer(co_await c->openBi(), total);
    sent = c->stats();
  };
  auto receive = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
    auto s = co_await c->acceptBi();
    auto got = co_await readPatternAndAnswer(s);
    received = c->stats();
    co_return got;
  };
  EXPECT_EQ(transfer(p, send, receive), total);
  expectProtectedAsTested(sent, received);
  closeAll(p);
}

// Both sides count the packets they exchange; with measuring on, the time
// inside the QUIC implementation is more than nothing and less than the
// connection lived.
TEST_P(EndpointTest, StatsCountPacketsAndMeasureTheTimeInsideQuicOnRequest) {
  const std::uint64_t total = 4 << 20;
  const std::uint64_t leastPackets = total / 1500;
  for (bool measure : {false, true}) {
    SCOPED_TRACE(measure ? "measuring" : "not measuring");
    auto options = quietOptions();
    options.measureQuicTime = measure;
    auto p = bindPair({"vesk/blobs/1"}, options);
    auto start = std::chrono::steady_clock::now();
    ConnectionStats sent, received;
    auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      co_await writePatternAndAwaitAnswer(co_await c->openBi(), total);
      sent = c->stats();
    };
    auto receive = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
      auto s = co_await c->acceptBi();
      auto got = co_await readPatternAndAnswer(s);
      received = c->stats();
      co_return got;
    };
    EXPECT_EQ(transfer(p, send, receive), total);
    auto lived = std::chrono::steady_clock::now() - start;
    EXPECT_GE(sent.packetsSent, leastPackets);
    EXPECT_GE(received.packetsReceived, leastPackets);
    EXPECT_GT(sent.packetsReceived, 0u);  // acknowledgements, the answer
    EXPECT_GT(received.packetsSent, 0u);
    expectProtectedAsTested(sent, received);
    for (const auto& stats : {sent, received}) {
      if (measure) {
        EXPECT_GT(stats.quicTime.count(), 0);
        EXPECT_LT(stats.quicTime, lived);
      } else {
        EXPECT_EQ(stats.quicTime.count(), 0);
      }
    }
    closeAll(p);
  }
}

// Moves the connection to its next 1-RTT keys, on its own strand.
asio::awaitable<bool> updateKeysOf(std::shared_ptr<Connection> c) {
  auto& impl = static_cast<detail::ConnectionImpl&>(*c);
  auto update = asio::co_spawn(
      impl.strand(), [&impl]() -> asio::awaitable<bool> { co_return impl.quic().updateKeys(); },
      asio::use_awaitable);
  co_return co_await std::move(update);
}

// Either side may move to new keys in the middle of a stream, and every
// byte still arrives. The receiving threads hold the first keys only: the
// connection's own thread opens what comes after, which the counts show.
TEST_P(EndpointTest, AKeyUpdateInTheMiddleOfAStreamLosesNothing) {
  const std::uint64_t total = 16 << 20;
  for (bool bySender : {true, false}) {
    SCOPED_TRACE(bySender ? "the sender updates" : "the receiver updates");
    auto p = bindPair({"vesk/blobs/1"});
    std::shared_ptr<Connection> receiving;
    ConnectionStats received;
    bool updated = false;
    auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
      auto s = co_await c->openBi();
      std::vector<std::size_t> sizes = {1 << 20};
      co_await writePattern(*s.send, total / 2, sizes);
      auto updating = updateKeysOf(bySender ? c : receiving);
      updated = co_await std::move(updating);
      co_await writePattern(*s.send, total / 2, sizes, total / 2);
      co_await s.send->finish();
      co_await awaitAnswer(*s.recv);
    };
    auto receive = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
      receiving = c;
      auto s = co_await c->acceptBi();
      auto got = co_await readPatternAndAnswer(s);
      received = c->stats();
      co_return got;
    };
    EXPECT_EQ(transfer(p, send, receive), total);
    EXPECT_TRUE(updated);
    if (GetParam().onWorkers) {
      EXPECT_GT(received.protectionFallbacks, 0u);
    }
    closeAll(p);
  }
}

// Reads of every size, on several streams at once: some wait before data
// arrives, some find part of a packet left over by a smaller read. The bytes
// still arrive in order.
TEST_P(EndpointTest, ReadsOfAnySizeSeeEveryStreamInOrder) {
  constexpr std::uint64_t perStream = 6u << 20;
  constexpr int streams = 3;
  auto p = bindPair({"vesk/blobs/1"});
  auto send = [&](std::shared_ptr<Connection> c, int index) -> asio::awaitable<void> {
    auto s = co_await c->openBi();
    const std::size_t sizes[] = {1, 1451, 300'000, 17, 65536, 2'000'000};
    std::vector<std::uint8_t> buf(2'000'000);
    std::uint64_t off = 0;
    for (int i = 0; off < perStream; ++i) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(sizes[(i + index) % 6], perStream - off));
      for (std::size_t k = 0; k < n; ++k) buf[k] = patternAt(off + k + std::uint64_t(index));
      co_await s.send->writeAll(std::span(buf.data(), n));
      off += n;
    }
    co_await s.send->finish();
    co_await awaitAnswer(*s.recv);
  };
  auto receive = [&](BiStream s, int index) -> asio::awaitable<std::uint64_t> {
    const std::size_t sizes[] = {1, 7, 1452, 65536, 1 << 20, 3};
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t got = 1, bad = 0;  // the first byte told which stream this is
    for (int i = 0;; ++i) {
      std::span<std::uint8_t> view(buf.data(), sizes[i % 6]);
      auto n = co_await s.recv->readSome(view);
      if (n == 0) break;
      for (std::size_t k = 0; k < n; ++k)
        bad += buf[k] != patternAt(got + k + std::uint64_t(index));
      got += n;
    }
    EXPECT_EQ(bad, 0u) << "stream " << index;
    auto ok = bytesOf("ok");
    co_await s.send->writeAll(ok);
    co_await s.send->finish();
    co_return got;
  };
  auto run = [&]() -> asio::awaitable<std::vector<std::uint64_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    std::vector<std::uint64_t> got;
    auto sending = send(client, 0) && send(client, 1) && send(client, 2);
    auto receiving = [&]() -> asio::awaitable<void> {
      // Streams are accepted in the order they first carry data; the pattern
      // tells which one this is.
      std::vector<BiStream> in;
      for (int i = 0; i < streams; ++i) {
        auto s = co_await server->acceptBi();
        in.push_back(std::move(s));
      }
      std::vector<std::uint8_t> first(1);
      std::vector<int> index;
      for (auto& s : in) {
        co_await s.recv->readExact(first);
        int found = -1;
        for (int k = 0; k < streams; ++k)
          if (first[0] == patternAt(std::uint64_t(k))) found = k;
        index.push_back(found);
      }
      auto r0 = receive(in[0], index[0]);
      auto r1 = receive(in[1], index[1]);
      auto r2 = receive(in[2], index[2]);
      auto all = std::move(r0) && std::move(r1) && std::move(r2);
      auto [a, b, c] = co_await std::move(all);
      got = {a, b, c};
    };
    auto both = std::move(sending) && receiving();
    co_await std::move(both);
    co_return got;
  };
  EXPECT_EQ(pool.blockOn(run()), std::vector<std::uint64_t>(streams, perStream));
  closeAll(p);
}

// Two readers of one stream, on different threads, start once megabytes are
// buffered: between them they see every byte once, and both see the end.
TEST_P(EndpointTest, TwoReadersOfOneStreamShareItsBytesOnce) {
  constexpr std::uint64_t total = 24u << 20;
  auto p = bindPair({"vesk/blobs/1"});
  std::uint64_t expectedSum = 0;
  for (std::uint64_t i = 0; i < total; ++i) expectedSum += patternAt(i);
  // Readers start once the sender has written 4 MiB: megabytes wait for them
  // in the window (the sender could not write past window and send buffer).
  asio::experimental::concurrent_channel<void(asio::error_code, int)> buffered(pool.executor(), 1);
  auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto s = co_await c->openBi();
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t off = 0; off < total; off += buf.size()) {
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = patternAt(off + i);
      co_await s.send->writeAll(buf);
      if (off == (3u << 20))
        co_await buffered.async_send(asio::error_code{}, 1, asio::use_awaitable);
    }
    co_await s.send->finish();
    co_await awaitAnswer(*s.recv);
  };
  struct Seen {
    std::uint64_t bytes = 0, sum = 0;
  };
  auto reader = [](std::shared_ptr<RecvStream> r, std::size_t size) -> asio::awaitable<Seen> {
    std::vector<std::uint8_t> buf(size);
    Seen seen;
    for (;;) {
      auto n = co_await r->readSome(buf);
      if (n == 0) co_return seen;
      seen.bytes += n;
      for (std::size_t i = 0; i < n; ++i) seen.sum += buf[i];
    }
  };
  auto run = [&]() -> asio::awaitable<Seen> {
    using namespace asio::experimental::awaitable_operators;
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto receive = [&]() -> asio::awaitable<Seen> {
      auto s = co_await server->acceptBi();
      co_await buffered.async_receive(asio::use_awaitable);
      auto both = reader(s.recv, 500'000) && reader(s.recv, 200'000);
      auto [a, b] = co_await std::move(both);
      auto ok = bytesOf("ok");
      co_await s.send->writeAll(ok);
      co_await s.send->finish();
      co_return Seen{a.bytes + b.bytes, a.sum + b.sum};
    };
    auto all = send(client) && receive();
    co_return co_await std::move(all);
  };
  auto seen = pool.blockOn(run());
  EXPECT_EQ(seen.bytes, total);
  EXPECT_EQ(seen.sum, expectedSum);
  closeAll(p);
}

// Small writes (copied on the strand) into a stream nobody reads fill the
// window and the send buffer, about 10 MiB, and then wait; reading lets them
// go on. The reader starts only once that much is nearly written.
TEST_P(EndpointTest, SmallWritesWaitForRoomAndGoOnOnceItFrees) {
  constexpr std::uint64_t total = 16u << 20, piece = 4000, readFrom = (10u << 20) - (200u << 10);
  auto p = bindPair({"vesk/blobs/1"});
  asio::experimental::concurrent_channel<void(asio::error_code, int)> nearlyFull(pool.executor(),
                                                                                 1);
  auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto s = co_await c->openBi();
    std::vector<std::uint8_t> buf(piece);
    bool told = false;
    for (std::uint64_t off = 0; off < total;) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(piece, total - off));
      for (std::size_t i = 0; i < n; ++i) buf[i] = patternAt(off + i);
      co_await s.send->writeAll(std::span(buf.data(), n));
      off += n;
      if (!told && off >= readFrom) {
        told = true;
        co_await nearlyFull.async_send(asio::error_code{}, 1, asio::use_awaitable);
      }
    }
    co_await s.send->finish();
    co_await awaitAnswer(*s.recv);
  };
  auto receive = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
    auto s = co_await c->acceptBi();
    co_await nearlyFull.async_receive(asio::use_awaitable);
    co_return co_await readPatternAndAnswer(s);
  };
  EXPECT_EQ(transfer(p, send, receive), total);
  closeAll(p);
}

// A writer may finish and let go of the stream at once, without reading its
// other half: what it wrote still goes out, although most of it was only
// buffered when writeAll returned.
TEST_P(EndpointTest, AStreamDroppedRightAfterItsFinishStillDeliversEveryByte) {
  constexpr std::uint64_t total = 16u << 20;  // well over what the send buffer holds
  auto p = bindPair({"vesk/blobs/1"});
  auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    auto s = co_await c->openBi();
    std::vector<std::size_t> sizes = {1 << 20};
    co_await writePattern(*s.send, total, sizes);
    co_await s.send->finish();
  };  // both halves dropped here
  auto receive = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
    auto s = co_await c->acceptBi();
    co_return co_await readPattern(*s.recv);
  };
  EXPECT_EQ(transfer(p, send, receive), total);
  closeAll(p);
}

// Streams at once, in writes small enough that several streams share a
// packet and large enough to fill many: each arrives whole, apart from the
// others.
TEST_P(EndpointTest, StreamsAtOnceEachArriveWholeAndApart) {
  constexpr int kStreams = 12;
  auto lengthOf = [](int k) { return std::uint64_t(k) * 300'001 + 17; };
  auto baseOf = [](int k) { return std::uint64_t(k) << 40; };
  auto p = bindPair({"vesk/blobs/1"});
  std::vector<std::uint64_t> got(kStreams, UINT64_MAX);
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto ex = co_await asio::this_coro::executor;
    asio::experimental::concurrent_channel<void(asio::error_code, int)> done(ex, 2 * kStreams);
    // Each one reports when it ends, failed or not, so that a failure shows
    // instead of a wait.
    auto spawn = [&](auto work) {
      asio::co_spawn(ex, std::move(work), [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            ADD_FAILURE() << x.what();
          }
        }
        done.try_send(asio::error_code{}, 0);
      });
    };
    for (int k = 0; k < kStreams; ++k) {
      spawn([&, k, client = client]() -> asio::awaitable<void> {
        auto s = co_await client->openBi();
        std::uint8_t tag = std::uint8_t(k);
        co_await s.send->writeAll(std::span(&tag, 1));
        std::vector<std::size_t> sizes{std::size_t(k) * 37 + 1, 1452, 65536};
        co_await writePattern(*s.send, lengthOf(k), sizes, baseOf(k));
        co_await s.send->finish();
      });
    }
    for (int k = 0; k < kStreams; ++k) {
      auto in = co_await server->acceptBi();
      spawn([&, in]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> tag(1);
        co_await in.recv->readExact(tag);
        if (tag[0] >= kStreams) throw std::runtime_error("no such stream");
        got[tag[0]] = co_await readPattern(*in.recv, baseOf(tag[0]));
      });
    }
    for (int i = 0; i < 2 * kStreams; ++i) co_await done.async_receive(asio::use_awaitable);
  };
  pool.blockOn(run());
  for (int k = 0; k < kStreams; ++k) EXPECT_EQ(got[k], lengthOf(k)) << "stream " << k;
  closeAll(p);
}

// More streams, one after another, than the peer lets be open at once (128):
// each one closed makes room for the next.
TEST_P(EndpointTest, StreamsPastThePeersLimitOpenAsEarlierOnesClose) {
  constexpr int kStreams = 300;
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    for (int i = 0; i < kStreams; ++i) {
      auto out = co_await client->openBi();
      auto question = bytesOf("stream " + std::to_string(i));
      co_await out.send->writeAll(question);
      co_await out.send->finish();
      auto in = co_await server->acceptBi();
      EXPECT_EQ(co_await readAll(*in.recv), question);
      auto answer = bytesOf("ok " + std::to_string(i));
      co_await in.send->writeAll(answer);
      co_await in.send->finish();
      EXPECT_EQ(co_await readAll(*out.recv), answer);
    }
  };
  pool.blockOn(run());
  closeAll(p);
}

// The reader stops the stream: the writer's next writes fail with that reason
// instead of waiting for room that never comes.
TEST_P(EndpointTest, AWriterLearnsThatThePeerStoppedReading) {
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto out = co_await client->openBi();
    std::vector<std::uint8_t> piece(1 << 20, 0x5a);
    co_await out.send->writeAll(piece);
    auto in = co_await server->acceptBi();
    std::vector<std::uint8_t> some(1000);
    co_await in.recv->readExact(some);
    in.recv->stop(7);
    auto writeOn = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 256; ++i) co_await out.send->writeAll(piece);
    };
    auto writing = writeOn();
    co_await expectError(Error::Kind::streamReset, std::move(writing),
                         "256 MiB written to a stream its reader stopped");
  };
  pool.blockOn(run());
  closeAll(p);
}

// A reader that lets its stream go before the end (here, after the bytes it
// wanted but before the finish behind them) stops the writer too: what the
// writer does next, a finish included, fails. A peer that wants the writer
// to end cleanly reads to the end first.
TEST_P(EndpointTest, AReaderLettingGoBeforeTheEndStopsTheWriter) {
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto out = co_await client->openBi();
    auto hi = bytesOf("hi");
    co_await out.send->writeAll(hi);
    auto in = co_await server->acceptBi();
    std::vector<std::uint8_t> got(hi.size());
    co_await in.recv->readExact(got);
    in.recv.reset();  // neither read to its end nor stopped
    auto writeOn = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> piece(1 << 16, 0x5a);
      for (int i = 0; i < 4096; ++i) co_await out.send->writeAll(piece);
    };
    auto writing = writeOn();
    auto e = co_await expectError(Error::Kind::streamReset, std::move(writing),
                                  "256 MiB written to a stream its reader let go");
    expectMentions(e, "peer stopped reading");
    auto finishing = out.send->finish();
    co_await expectError(Error::Kind::streamReset, std::move(finishing),
                         "finished a stream its reader let go");
  };
  pool.blockOn(run());
  closeAll(p);
}

// The reader stops while the writer waits on flow control: nothing of the
// stream is in flight then, so no acknowledgement would ever wake it.
TEST_P(EndpointTest, AWriterHeldByFlowControlLearnsThatThePeerStoppedReading) {
  const detail::QuicConfig config;
  // The last of these bytes goes in only once the whole window has been
  // acknowledged; the send buffer then holds the rest, waiting for credit.
  const std::size_t fill = config.streamWindow + config.sendBufferLimit;
  auto p = bindPair({"vesk/blobs/1"});
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto out = co_await client->openBi();
    std::vector<std::uint8_t> bytes(fill, 0x5a);
    co_await out.send->writeAll(bytes);
    auto in = co_await server->acceptBi();
    in.recv->stop(7);
    auto writing = out.send->writeAll(std::span(bytes.data(), 1));
    co_await expectError(Error::Kind::streamReset, std::move(writing),
                         "a byte went into a stream its reader stopped, past a full buffer");
  };
  pool.blockOn(run());
  closeAll(p);
}
// However long a transfer runs, what a connection holds is what its windows
// allow: the receiver's unread bytes stay within the connection's window,
// the sender's unacknowledged ones within the send buffer's bound.
TEST_P(EndpointTest, ALongTransferHoldsNoMoreThanItsWindowsAllow) {
  const std::uint64_t total = 96u << 20;
  auto options = quietOptions();
  options.maxStreamWindow = 8u << 20;
  options.maxConnectionWindow = 8u << 20;
  const auto config = detail::QuicConfig::from(options);
  auto p = bindPair({"vesk/blobs/1"}, options);
  ConnectionStats sent, received;
  auto send = [&](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
    co_await writePatternAndAwaitAnswer(co_await c->openBi(), total);
    sent = c->stats();
  };
  auto receive = [&](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
    auto got = co_await readPatternAndAnswer(co_await c->acceptBi());
    received = c->stats();
    co_return got;
  };
  EXPECT_EQ(transfer(p, send, receive), total);
  EXPECT_GT(received.peakUnreadBytes, 0u);
  EXPECT_LE(received.peakUnreadBytes, config.maxConnectionWindow);
  EXPECT_GT(sent.peakUnackedBytes, 0u);
  EXPECT_LE(sent.peakUnackedBytes, config.maxSendBuffer);
  closeAll(p);
}

// A reader that reads nothing earns no larger window, and its writer's
// buffer stays at its starting bound: growth follows a reader that keeps up.
TEST_P(EndpointTest, AStalledReaderKeepsTheStartingWindowAndSendBuffer) {
  const detail::QuicConfig initial;
  auto options = quietOptions();
  options.maxStreamWindow = 64u << 20;
  options.maxConnectionWindow = 64u << 20;
  // writeAll returns once the last byte is buffered, which needs the whole
  // window acknowledged: the receiver then holds all of it, unread.
  const std::size_t fill = initial.streamWindow + initial.sendBufferLimit;
  auto p = bindPair({"vesk/blobs/1"}, options);
  auto run = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
    auto out = co_await client->openBi();
    std::vector<std::uint8_t> bytes(fill);
    for (std::size_t i = 0; i < fill; ++i) bytes[i] = patternAt(i);
    co_await out.send->writeAll(bytes);
    auto in = co_await server->acceptBi();
    EXPECT_EQ(server->stats().peakUnreadBytes, initial.streamWindow);
    EXPECT_LE(client->stats().peakUnackedBytes, initial.sendBufferLimit);
    co_await out.send->finish();
    EXPECT_EQ(co_await readPattern(*in.recv), fill);
  };
  pool.blockOn(run());
  closeAll(p);
}
// The connections of an endpoint borrow a batch buffer from its pool only
// while they write (or while their batch waits for the socket): after
// traffic on several of them, none holds one, and fewer buffers than
// connections served them all.
TEST_P(EndpointTest, IdleConnectionsHoldNoBatchBuffer) {
  auto p = bindPair({"vesk/blobs/1"});
  std::vector<std::shared_ptr<Connection>> open;
  auto run = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (int i = 0; i < 3; ++i) {
      auto [client, server] = co_await connectPair(p, "vesk/blobs/1");
      auto out = co_await client->openBi();
      auto sending = writePatternAndAwaitAnswer(out, 1u << 20);
      auto receiving = [](std::shared_ptr<Connection> c) -> asio::awaitable<std::uint64_t> {
        co_return co_await readPatternAndAnswer(co_await c->acceptBi());
      };
      auto received = receiving(server);
      auto both = std::move(sending) && std::move(received);
      auto got = co_await std::move(both);
      EXPECT_EQ(got, 1u << 20);
      open.push_back(client);
      open.push_back(server);
    }
  };
  pool.blockOn(run());
  for (auto* e : {p.server.get(), p.client.get()}) {
    auto& core = static_cast<detail::EndpointImpl&>(*e).core();
    auto count = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
      co_return std::pair{core.txBuffers().lentCount(), core.txBuffers().spareCount()};
    };
    auto [lent, spare] = asio::co_spawn(core.strand(), count(), asio::use_future).get();
    EXPECT_EQ(lent, 0u);
    EXPECT_GE(spare, 1u);
    EXPECT_LT(spare, 3u);
  }
  closeAll(p);
}

INSTANTIATE_TEST_SUITE_P(Protection, EndpointTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peernet::test
