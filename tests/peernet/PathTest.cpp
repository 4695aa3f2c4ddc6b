// Connections through a relay, and moving them to a direct path with their
// streams running. A stand-in relay on loopback carries the packets: each
// side's allocation is a UDP socket of its own, whose address is that
// side's relayed address.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/EndpointImpl.hpp>
#include <PeerNet/detail/Punch.hpp>
#include <PeerNet/detail/Relay.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>
#include <vector>

#include "peernet/Harness.hpp"

namespace peernet::test {
namespace {

using asio::ip::udp;

std::uint8_t patternAt(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 0x9E3779B1u) >> 24 ^ (i >> 20));
}

detail::EndpointCore& coreOf(Endpoint& e) { return static_cast<detail::EndpointImpl&>(e).core(); }
detail::QuicConnection& quicOf(Connection& c) {
  return static_cast<detail::ConnectionImpl&>(c).quic();
}

std::string textOf(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// A UDP socket on 127.0.0.1 with a port of its own and room for bursts;
// `address` is where it listens.
int boundLoopbackSocket(udp::endpoint& address, const char* what) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    throw std::runtime_error(what);
  address = udp::endpoint(asio::ip::address_v4::loopback(), ntohs(at.sin_port));
  return fd;
}

// One allocation on the stand-in relay: what the endpoint sends through it
// leaves from its socket, and what reaches its socket goes to the endpoint
// as having come through the relay.
class LoopbackRelay final : public detail::Relay,
                            public std::enable_shared_from_this<LoopbackRelay> {
 public:
  LoopbackRelay() { fd_ = boundLoopbackSocket(address_, "relay socket"); }
  ~LoopbackRelay() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  // Starts handing what arrives to `endpoint`.
  void serve(Endpoint& endpoint) {
    std::weak_ptr<detail::EndpointCore> core = coreOf(endpoint).weak_from_this();
    std::weak_ptr<LoopbackRelay> self = shared_from_this();
    reader_ = std::thread([this, core, self] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        auto n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        auto c = core.lock();
        if (!c) continue;
        udp::endpoint sender;
        std::memcpy(sender.data(), &from, len);
        sender.resize(len);
        asio::post(c->strand(), [c, self, sender,
                                 packet = std::vector<std::uint8_t>(buf.data(), buf.data() + n)] {
          if (auto relay = self.lock()) c->dispatchRelayed(packet, sender, relay);
        });
      }
    });
  }

  udp::endpoint relayedAddress() const override { return address_; }
  std::string describe() const override { return "turn:" + textOf(address_); }
  bool send(const udp::endpoint& peer, const std::uint8_t* data, std::size_t size,
            std::size_t segment) override {
    for (std::size_t off = 0; off < size; off += segment) {
      auto n = std::min(segment, size - off);
      ::sendto(fd_, data + off, n, 0, peer.data(), static_cast<socklen_t>(peer.size()));
      bytesSent += n;
    }
    return true;
  }

  std::atomic<std::uint64_t> bytesSent = 0;

 private:
  int fd_ = -1;
  udp::endpoint address_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

// Two endpoints on loopback, each with an allocation on the stand-in relay,
// and a connection between them that the client dialed through its relay
// to the server's relayed address.
class PathTest : public ::testing::TestWithParam<Protection> {
 protected:
  void SetUp() override {
    auto options = quietOptions();
    options.protectOnWorkers = GetParam().onWorkers;
    options.receiveHelper = GetParam().receiveHelper;
    auto ex = pool.executor();
    auto run = [&]() -> asio::awaitable<void> {
      auto loop = std::optional<udp::endpoint>(bindAddress());
      auto bindServer = Endpoint::bind(ex, SecretKey::generate(), {"test/1"}, loop, options);
      server = co_await std::move(bindServer);
      coreOf(*server).hooksForTests().pathMoved = [this] {
        std::lock_guard lock(serverMovesMutex);
        serverMoved.notify_all();
      };
      auto bindClient = Endpoint::bind(ex, clientKey, {"test/1"}, loop, options);
      client = co_await std::move(bindClient);
      clientRelay->serve(*client);
      serverRelay->serve(*server);
      NodeAddr addr{server->nodeId(), std::nullopt, {}};
      auto before = beforeDial(addr);
      co_await std::move(before);
      auto dial = static_cast<detail::EndpointImpl&>(*client).connectVia(
          addr, "test/1", {{serverRelay->relayedAddress(), clientRelay}});
      clientSide = co_await std::move(dial);
      serverSide = co_await server->accept();
    };
    pool.blockOn(run());
  }
  virtual udp::endpoint bindAddress() const { return loopback(0); }
  // Once both endpoints are up: what else the dial gets.
  virtual asio::awaitable<void> beforeDial(NodeAddr&) { co_return; }

  void TearDown() override {
    clientSide.reset();
    serverSide.reset();
    closeOthers();
    auto closeBoth = [&]() -> asio::awaitable<void> {
      co_await client->close();
      co_await server->close();
    };
    pool.blockOn(closeBoth());
  }

  virtual void closeOthers() {}

  // Asks the client's side to move to `remote`, straight from its socket
  // or through `via`; returns how that ended.
  detail::PathResult move(udp::endpoint remote, std::shared_ptr<LoopbackRelay> via = nullptr) {
    std::promise<detail::PathResult> result;
    auto& q = quicOf(*clientSide);
    auto text = via ? via->describe() + " via " + textOf(remote) : textOf(remote);
    asio::post(coreOf(*client).strand(), [&] {
      q.tryPath(via, remote, [&](detail::PathResult r) { result.set_value(std::move(r)); });
      // Being validated, beside the current path.
      auto paths = q.paths();
      EXPECT_EQ(paths.size(), 2u);
      if (paths.size() == 2) {
        EXPECT_FALSE(paths[1].selected);
        EXPECT_EQ(paths[1].isRelay, via != nullptr);
        EXPECT_EQ(paths[1].remoteAddress, text);
      }
    });
    return result.get_future().get();
  }

  // The server moves on a packet of the dialer's on the new path that comes
  // after its own check of that path, which may still run when the dialer
  // is done: its side is read once it has moved. Within seconds, well
  // before the dialer's next keep-alive would move it anyway.
  void waitUntilTheServerIsOn(bool relayed) {
    std::unique_lock lock(serverMovesMutex);
    bool on = serverMoved.wait_for(lock, std::chrono::seconds(5), [&] {
      auto paths = serverSide->paths();
      return !paths.empty() && paths[0].isRelay == relayed;
    });
    EXPECT_TRUE(on) << "the server did not follow";
  }

  udp::endpoint serverDirect() { return loopback(portOf(*server)); }
  udp::endpoint clientDirect() { return loopback(portOf(*client)); }

  Pool pool;
  SecretKey clientKey = SecretKey::generate();
  std::shared_ptr<LoopbackRelay> clientRelay = std::make_shared<LoopbackRelay>();
  std::shared_ptr<LoopbackRelay> serverRelay = std::make_shared<LoopbackRelay>();
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Connection> clientSide, serverSide;
  std::mutex serverMovesMutex;
  std::condition_variable serverMoved;
};

// The current path, which may have a direct one being tried beside it.
void expectOnRelay(const Connection& c, const std::string& remote) {
  auto paths = c.paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(paths[0].selected);
  EXPECT_TRUE(paths[0].isRelay);
  EXPECT_EQ(paths[0].remoteAddress, remote);
}

void expectOnePath(const Connection& c, bool relayed, const std::string& remote,
                   std::source_location where = std::source_location::current()) {
  SCOPED_TRACE(testing::Message() << "expected at line " << where.line());
  auto paths = c.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(paths[0].isRelay, relayed);
  EXPECT_EQ(paths[0].isDirectIp, !relayed);
  EXPECT_EQ(paths[0].remoteAddress, remote);
}

// Writes `total` pattern bytes on a new stream; the server reads and checks
// them, then answers. Once the first `at` are queued and half of them
// arrived, with the rest of the window in flight, the writer calls
// `midway`. Returns how many bytes the server got.
std::uint64_t streamAcross(Pool& pool, Connection& from, Connection& to, std::uint64_t total,
                           std::uint64_t at, const std::function<void()>& midway) {
  std::promise<void> halfArrived;
  auto reading = asio::co_spawn(
      pool.executor(),
      [&]() -> asio::awaitable<std::uint64_t> {
        auto in = co_await to.acceptBi();
        std::vector<std::uint8_t> buf(1 << 20);
        std::uint64_t got = 0, bad = 0;
        bool half = false;
        for (;;) {
          auto n = co_await in.recv->readSome(buf);
          if (n == 0) break;
          for (std::size_t i = 0; i < n; ++i) bad += buf[i] != patternAt(got + i);
          got += n;
          if (!half && got >= at / 2) {
            half = true;
            halfArrived.set_value();
          }
        }
        EXPECT_EQ(bad, 0u);
        std::vector<std::uint8_t> answer{'o', 'k'};
        co_await in.send->writeAll(answer);
        co_await in.send->finish();
        co_return got;
      },
      asio::use_future);
  auto writing = [&]() -> asio::awaitable<void> {
    auto out = co_await from.openBi();
    std::vector<std::uint8_t> buf(256 * 1024);
    bool moved = false;
    for (std::uint64_t off = 0; off < total;) {
      if (!moved && off >= at) {
        moved = true;
        if (halfArrived.get_future().wait_for(std::chrono::seconds(30)) !=
            std::future_status::ready)
          ADD_FAILURE() << "the first bytes never arrived";
        midway();
      }
      auto n = std::size_t(std::min<std::uint64_t>(buf.size(), total - off));
      for (std::size_t k = 0; k < n; ++k) buf[k] = patternAt(off + k);
      co_await out.send->writeAll(std::span(buf.data(), n));
      off += n;
    }
    co_await out.send->finish();
    // The answer is read to its end: a stream let go before then tells the
    // peer to stop sending, and the answer's finish, if it comes later,
    // fails.
    std::vector<std::uint8_t> answer;
    for (;;) {
      auto chunk = co_await out.recv->read(64);
      if (chunk.empty()) break;
      answer.insert(answer.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{'o', 'k'}));
  };
  pool.blockOn(writing());
  return reading.get();
}

TEST_P(PathTest, AConnectionThroughTheRelayReportsItsRelayedPathOnBothSides) {
  expectOnePath(*clientSide, true,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
  expectOnePath(*serverSide, true,
                serverRelay->describe() + " via " + textOf(clientRelay->relayedAddress()));
  EXPECT_EQ(serverSide->remoteNodeId(), client->nodeId());
  auto same = [] {};
  constexpr std::uint64_t total = 1u << 20;
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, total, same), total);
  EXPECT_GE(clientRelay->bytesSent, total);
}

// The move happens with megabytes in flight; every byte arrives once, in
// order, and the relay carries little after it.
TEST_P(PathTest, TheDialerMovesToTheDirectPathMidStreamAndEveryByteArrives) {
  constexpr std::uint64_t total = 8u << 20;
  std::uint64_t relayedAtMove = 0;
  auto moveDirect = [&] {
    auto result = move(serverDirect());
    EXPECT_TRUE(result.moved) << result.reason;
    relayedAtMove = clientRelay->bytesSent;
    expectOnePath(*clientSide, false, textOf(serverDirect()));
  };
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, 2u << 20, moveDirect), total);
  EXPECT_GE(relayedAtMove, 1u << 20);
  // What was already with the workers for the relay may still go there.
  EXPECT_LT(clientRelay->bytesSent - relayedAtMove, 2u << 20);
  expectOnePath(*clientSide, false, textOf(serverDirect()));
  // The server followed.
  waitUntilTheServerIsOn(false);
  expectOnePath(*serverSide, false, textOf(clientDirect()));
  // And back to the relay, as when the direct path stops working, again
  // with a stream running.
  std::uint64_t relayedBefore = clientRelay->bytesSent;
  auto moveBack = [&] {
    auto result = move(serverRelay->relayedAddress(), clientRelay);
    EXPECT_TRUE(result.moved) << result.reason;
  };
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 4u << 20, 1u << 20, moveBack), 4u << 20);
  EXPECT_GE(clientRelay->bytesSent - relayedBefore, 2u << 20);
  expectOnePath(*clientSide, true,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
  waitUntilTheServerIsOn(true);
  expectOnePath(*serverSide, true,
                serverRelay->describe() + " via " + textOf(clientRelay->relayedAddress()));
}

// Nothing answers at the address tried: the connection stays on the relay
// and keeps working.
TEST_P(PathTest, AMoveToAPathNobodyAnswersLeavesTheConnectionOnTheRelay) {
  udp::socket blackHole(pool.executor(), loopback(0));  // never read
  auto result = move(blackHole.local_endpoint());
  EXPECT_FALSE(result.moved);
  EXPECT_FALSE(result.reason.empty());
  auto relayed = clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress());
  expectOnePath(*clientSide, true, relayed);
  auto same = [] {};
  constexpr std::uint64_t total = 2u << 20;
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, total, same), total);
  expectOnePath(*clientSide, true, relayed);
  expectOnePath(*serverSide, true,
                serverRelay->describe() + " via " + textOf(clientRelay->relayedAddress()));
}

// Many direct addresses that nobody answers at do not crowd the relayed
// path out of a dial.
TEST_P(PathTest, ADialTriesTheRelayBesideManyDeadDirectAddresses) {
  std::vector<udp::socket> blackHoles;
  NodeAddr addr{server->nodeId(), std::nullopt, {}};
  for (int i = 0; i < 12; ++i) {
    blackHoles.emplace_back(pool.executor(), loopback(0));
    addr.directAddresses.push_back(blackHoles.back().local_endpoint());
  }
  auto run = [&]() -> asio::awaitable<void> {
    auto dial = static_cast<detail::EndpointImpl&>(*client).connectVia(
        addr, "test/1", {{serverRelay->relayedAddress(), clientRelay}});
    auto c = co_await std::move(dial);
    auto accepted = co_await server->accept();
    expectOnePath(*c, true,
                  clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
    EXPECT_EQ(accepted->remoteNodeId(), client->nodeId());
  };
  pool.blockOn(run());
}

// Moves that cannot be: from the accepting side, and to the path already in
// use (a move needs a new local address).
TEST_P(PathTest, MovesThatCannotBeAreRefusedAndChangeNothing) {
  std::promise<detail::PathResult> fromServer, samePath;
  auto& sq = quicOf(*serverSide);
  asio::post(coreOf(*server).strand(), [&] {
    sq.tryPath(nullptr, clientDirect(),
               [&](detail::PathResult r) { fromServer.set_value(std::move(r)); });
  });
  auto r = fromServer.get_future().get();
  EXPECT_FALSE(r.moved);
  EXPECT_NE(r.reason.find("dialer"), std::string::npos) << r.reason;
  auto& cq = quicOf(*clientSide);
  asio::post(coreOf(*client).strand(), [&] {
    cq.tryPath(clientRelay, serverRelay->relayedAddress(),
               [&](detail::PathResult r) { samePath.set_value(std::move(r)); });
  });
  r = samePath.get_future().get();
  EXPECT_FALSE(r.moved);
  EXPECT_NE(r.reason.find("already"), std::string::npos) << r.reason;
  expectOnePath(*clientSide, true,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
}

INSTANTIATE_TEST_SUITE_P(Protection, PathTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// Endpoints on sockets of both families (bound to IPv4 loopback in its IPv6
// form): the peer's IPv4 address is tried in the form such a socket sends
// to and sees the answers come from.
class DualStackPathTest : public PathTest {
 protected:
  udp::endpoint bindAddress() const override {
    return {asio::ip::make_address("::ffff:127.0.0.1"), 0};
  }
};

TEST_P(DualStackPathTest, TheDialerMovesToThePeersIPv4Address) {
  auto result = move(serverDirect());
  EXPECT_TRUE(result.moved) << result.reason;
  expectOnePath(*clientSide, false, textOf(serverDirect()));
  auto same = [] {};
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 1u << 20, 1u << 20, same), 1u << 20);
  waitUntilTheServerIsOn(false);
  expectOnePath(*serverSide, false, textOf(clientDirect()));
}

INSTANTIATE_TEST_SUITE_P(Protection, DualStackPathTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// Stands for the NAT in front of the server: forwards between the dialer
// and the server once open, and before that drops all that comes.
class Door {
 public:
  explicit Door(udp::endpoint inside) : inside_(inside) {
    outer_ = boundSocket(outerAddress_);
    inner_ = boundSocket(innerAddress_);
    reader_ = std::thread([this] { run(); });
  }
  ~Door() {
    stop_ = true;
    reader_.join();
    ::close(outer_);
    ::close(inner_);
  }
  void open() { open_ = true; }
  // As when a NAT forgets the mapping, or a network goes away.
  void close() { open_ = false; }
  udp::endpoint address() const { return outerAddress_; }       // where the dialer sends
  udp::endpoint innerAddress() const { return innerAddress_; }  // where the server sees it

  std::atomic<std::uint64_t> dropped = 0;

 private:
  static int boundSocket(udp::endpoint& address) {
    return boundLoopbackSocket(address, "door socket");
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::optional<udp::endpoint> outside;
    while (!stop_) {
      pollfd p[2] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        udp::endpoint from;
        socklen_t len = sizeof(sockaddr_in6);
        auto n = ::recvfrom(p[i].fd, buf.data(), buf.size(), 0, from.data(), &len);
        if (n <= 0) continue;
        from.resize(len);
        if (!open_) {
          ++dropped;
          continue;
        }
        if (i == 0) {
          outside = from;
          ::sendto(inner_, buf.data(), std::size_t(n), 0, inside_.data(),
                   static_cast<socklen_t>(inside_.size()));
        } else if (outside) {
          ::sendto(outer_, buf.data(), std::size_t(n), 0, outside->data(),
                   static_cast<socklen_t>(outside->size()));
        }
      }
    }
  }

  udp::endpoint inside_, outerAddress_, innerAddress_;
  int outer_ = -1, inner_ = -1;
  std::atomic<bool> open_ = false, stop_ = false;
  std::thread reader_;
};

// A connection that came up through the relay, the server's direct address
// being behind a door that is shut at first. Another endpoint with the
// client's key has a direct connection to the server, so that the server
// knows an address of the client's node to punch toward.
class PunchTest : public PathTest {
 protected:
  virtual std::size_t attempts() const { return 12; }
  // The later, slow rounds: none within a test unless it says so.
  virtual std::chrono::milliseconds steadyGap() const { return std::chrono::minutes(10); }

  asio::awaitable<void> beforeDial(NodeAddr& addr) override {
    auto& schedule = coreOf(*client).punchScheduleForTests();
    schedule.firstGap = std::chrono::milliseconds(50);
    schedule.longestGap = std::chrono::milliseconds(400);
    schedule.attempts = attempts();
    schedule.steadyGap = steadyGap();
    auto& serverSchedule = coreOf(*server).punchScheduleForTests();
    serverSchedule.firstGap = std::chrono::milliseconds(50);
    serverSchedule.longestGap = std::chrono::milliseconds(200);
    serverSchedule.punchRounds = 3;
    serverSchedule.steadyGap = steadyGap();
    // The first search: one that follows a move back to the relay is not.
    coreOf(*client).hooksForTests().directSearchEnded = [this](bool moved, std::size_t tries) {
      if (!searchReported.exchange(true)) searchEnded.set_value({moved, tries});
    };
    coreOf(*server).hooksForTests().punched = [this](std::size_t sent) {
      if (sent > 0 && !punchedOnce.exchange(true)) firstPunches.set_value(sent);
    };
    auto options = quietOptions();
    options.protectOnWorkers = GetParam().onWorkers;
    options.receiveHelper = GetParam().receiveHelper;
    auto bindTwin = Endpoint::bind(pool.executor(), clientKey, {"test/1"}, loopback(0), options);
    twin = co_await std::move(bindTwin);
    auto dialTwin = twin->connect({server->nodeId(), std::nullopt, {serverDirect()}}, "test/1");
    twinSide = co_await std::move(dialTwin);
    auto acceptTwin = server->accept();
    serverTwinSide = co_await std::move(acceptTwin);
    door = std::make_unique<Door>(serverDirect());
    addr.directAddresses = {door->address()};
  }
  void closeOthers() override {
    twinSide.reset();
    serverTwinSide.reset();
    pool.blockOn(twin->close());
    door.reset();
  }

  std::unique_ptr<Door> door;
  std::shared_ptr<Endpoint> twin;
  std::shared_ptr<Connection> twinSide, serverTwinSide;
  std::promise<std::pair<bool, std::size_t>> searchEnded;
  std::atomic<bool> searchReported = false;
  std::atomic<bool> punchedOnce = false;
  std::promise<std::size_t> firstPunches;
};

std::pair<bool, std::size_t> waitFor(std::promise<std::pair<bool, std::size_t>>& p) {
  auto f = p.get_future();
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the search for a direct path never ended";
    return {false, 0};
  }
  return f.get();
}

// The door opens with a stream running: the dialer finds the direct path
// by itself, within its tries, and every byte arrives.
TEST_P(PunchTest, ARelayedConnectionMovesToTheDirectPathOnceItOpens) {
  expectOnRelay(*clientSide,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
  std::pair<bool, std::size_t> ended;
  auto openDoor = [&] {
    door->open();
    ended = waitFor(searchEnded);
  };
  constexpr std::uint64_t total = 8u << 20;
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, 2u << 20, openDoor), total);
  EXPECT_TRUE(ended.first);
  EXPECT_GE(ended.second, 1u);
  EXPECT_LE(ended.second, attempts());
  expectOnePath(*clientSide, false, textOf(door->address()));
  waitUntilTheServerIsOn(false);
  expectOnePath(*serverSide, false, textOf(door->innerAddress()));
  // The way back stays open: the connection still carries streams.
  auto same = [] {};
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 1u << 20, 1u << 20, same), 1u << 20);
  // No packet of theirs was taken for a punch (ngtcp2 greases the fixed
  // bit, so their first bytes may be STUN's), and no punch went toward
  // either.
  EXPECT_EQ(coreOf(*client).punchesReceived(), 0u);
  EXPECT_EQ(coreOf(*server).punchesReceived(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protection, PunchTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// The dial knew no direct address, and the next round is far off: the
// address the client learns meanwhile (from a direct connection of its
// own to the server's node) is tried at once.
class LateAddressTest : public PunchTest {
 protected:
  asio::awaitable<void> beforeDial(NodeAddr& addr) override {
    auto base = PunchTest::beforeDial(addr);
    co_await std::move(base);
    auto& schedule = coreOf(*client).punchScheduleForTests();
    schedule.firstGap = schedule.longestGap = std::chrono::minutes(10);
    addr.directAddresses.clear();
  }
};

TEST_P(LateAddressTest, AnAddressLearnedLaterIsTriedWithoutWaitingForTheNextRound) {
  door->open();
  auto run = [&]() -> asio::awaitable<void> {
    auto dial = client->connect({server->nodeId(), std::nullopt, {door->address()}}, "test/1");
    auto direct = co_await std::move(dial);
    auto accepted = co_await server->accept();
    expectOnePath(*direct, false, textOf(door->address()));
  };
  pool.blockOn(run());
  auto [moved, tries] = waitFor(searchEnded);
  EXPECT_TRUE(moved);
  EXPECT_EQ(tries, 1u);
  expectOnePath(*clientSide, false, textOf(door->address()));
  auto same = [] {};
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 1u << 20, 1u << 20, same), 1u << 20);
}

// The connection went direct through the door, which then shuts: the
// dialer sees its path stop answering and moves back to the relay, with a
// stream running, every byte intact.
class DeadDirectPathTest : public PunchTest {
 protected:
  asio::awaitable<void> beforeDial(NodeAddr& addr) override {
    auto base = PunchTest::beforeDial(addr);
    co_await std::move(base);
    auto& schedule = coreOf(*client).dialScheduleForTests();
    schedule.deadAfter = std::chrono::seconds(1);
    schedule.watchEvery = std::chrono::milliseconds(50);
    coreOf(*client).hooksForTests().fellBack = [this](bool moved) {
      if (!fellBackReported.exchange(true)) fellBack.set_value(moved);
    };
    auto& punched = coreOf(*server).hooksForTests().punched;
    punched = [this, first = std::move(punched)](std::size_t sent) {
      if (first) first(sent);
      std::lock_guard lock(punchesMutex);
      if (sent > 0) ++punchRounds;
      punchedAgain.notify_all();
    };
  }

  // The door shuts with a stream running, every byte of which arrives;
  // whether the dialer went back to the relay.
  bool shutTheDoor() {
    bool back = false;
    auto shutDoor = [&] {
      door->close();
      auto f = fellBack.get_future();
      if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "never went back to the relay";
        return;
      }
      back = f.get();
    };
    constexpr std::uint64_t total = 8u << 20;
    EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, 2u << 20, shutDoor), total);
    return back;
  }

  std::size_t roundsPunched() {
    std::lock_guard lock(punchesMutex);
    return punchRounds;
  }

  std::promise<bool> fellBack;
  std::atomic<bool> fellBackReported = false;
  std::mutex punchesMutex;
  std::condition_variable punchedAgain;
  std::size_t punchRounds = 0;  // of the server's, that sent something
};

TEST_P(DeadDirectPathTest, TheDialerMovesBackToTheRelayWhenTheDirectPathStopsAnswering) {
  door->open();
  auto [moved, tries] = waitFor(searchEnded);
  ASSERT_TRUE(moved);
  expectOnePath(*clientSide, false, textOf(door->address()));
  EXPECT_TRUE(shutTheDoor());
  EXPECT_GT(door->dropped, 0u);
  expectOnRelay(*clientSide,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
  waitUntilTheServerIsOn(true);
  expectOnRelay(*serverSide,
                serverRelay->describe() + " via " + textOf(clientRelay->relayedAddress()));
  // And it goes on working there.
  auto same = [] {};
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 1u << 20, 1u << 20, same), 1u << 20);
}

// Back on the relay, the accepting side punches toward the dialer again, as
// when the connection came up: behind a NAT that lets in only what it sent
// toward, the dialer's new search gets through only then. (A round goes
// only while relayed, and the steady ones are minutes apart here.)
TEST_P(DeadDirectPathTest, TheAcceptingSidePunchesAgainOnceBackOnTheRelay) {
  door->open();
  ASSERT_TRUE(waitFor(searchEnded).first);
  waitUntilTheServerIsOn(false);
  auto whileDirect = roundsPunched();
  EXPECT_GE(whileDirect, 1u);
  ASSERT_TRUE(shutTheDoor());
  waitUntilTheServerIsOn(true);
  std::unique_lock lock(punchesMutex);
  EXPECT_TRUE(punchedAgain.wait_for(lock, std::chrono::seconds(30), [&] {
    return punchRounds > whileDirect;
  })) << "no punches after the move back to the relay";
}

INSTANTIATE_TEST_SUITE_P(Protection, DeadDirectPathTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Protection, LateAddressTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// The door never opens, as before a NAT no punch gets through: the dialer
// gives up after its tries, and the connection works on through the relay.
class ShutDoorTest : public PunchTest {
 protected:
  std::size_t attempts() const override { return 2; }
};

TEST_P(ShutDoorTest, TheConnectionStaysOnTheRelayAndKeepsWorking) {
  auto [moved, tries] = waitFor(searchEnded);
  EXPECT_FALSE(moved);
  EXPECT_EQ(tries, attempts());
  EXPECT_GT(door->dropped, 0u);
  auto relayed = clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress());
  expectOnePath(*clientSide, true, relayed);
  auto same = [] {};
  constexpr std::uint64_t total = 2u << 20;
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, total, same), total);
  expectOnePath(*clientSide, true, relayed);
}

// The server, having accepted through its relay, punches from its socket
// toward the addresses it knows of the client's node (here the twin's);
// they, and any other STUN a stranger sends, are dropped where they arrive,
// and the connections there go on.
TEST_P(ShutDoorTest, PunchesAreSentAndDroppedWhereTheyArriveWithoutHarm) {
  auto punches = firstPunches.get_future();
  ASSERT_EQ(punches.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(punches.get(), 1u);  // the twin's address, the only one known
  // The punch left before the server's answers on the twin's connection.
  auto same = [] {};
  EXPECT_EQ(streamAcross(pool, *twinSide, *serverTwinSide, 64u << 10, 64u << 10, same), 64u << 10);
  EXPECT_GE(coreOf(*twin).punchesReceived(), 1u);

  // A stranger's STUN of every class, at the client's socket, with and
  // without attributes.
  udp::socket stranger(pool.executor(), loopback(0));
  std::vector<std::vector<std::uint8_t>> junk;
  for (std::uint8_t type : {0x00, 0x01, 0x02, 0x03})
    for (std::size_t attributes : {0u, 8u, 1180u}) {
      std::vector<std::uint8_t> d(20 + attributes, 0xA5);
      d[0] = type;
      d[1] = 0x01;
      d[2] = std::uint8_t(attributes >> 8);
      d[3] = std::uint8_t(attributes);
      d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
      junk.push_back(std::move(d));
    }
  junk.push_back(detail::punchDatagram());
  auto before = coreOf(*client).punchesReceived();
  for (auto& d : junk) stranger.send_to(asio::buffer(d), clientDirect());
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 1u << 20, 1u << 20, same), 1u << 20);
  EXPECT_EQ(coreOf(*client).punchesReceived() - before, junk.size());
  // No answer of any kind (a stateless reset, say) went back.
  stranger.non_blocking(true);
  std::uint8_t buf[64];
  udp::endpoint from;
  std::error_code ec;
  EXPECT_EQ(stranger.receive_from(asio::buffer(buf), from, 0, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  expectOnRelay(*clientSide,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
}

INSTANTIATE_TEST_SUITE_P(Protection, ShutDoorTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// The door opens only after the dialer's first tries have all failed, as a
// NAT that starts keeping ports long after the connection came up: the slow
// rounds that follow find the path, and a stream running across the move
// arrives whole; the accepting side punched on meanwhile.
class LaterRoundTest : public ShutDoorTest {
 protected:
  std::chrono::milliseconds steadyGap() const override { return std::chrono::milliseconds(100); }
  asio::awaitable<void> beforeDial(NodeAddr& addr) override {
    auto base = ShutDoorTest::beforeDial(addr);
    co_await std::move(base);
    coreOf(*client).hooksForTests().movedInLaterRound = [this](std::size_t rounds) {
      movedLater.set_value(rounds);
    };
    coreOf(*server).hooksForTests().punched = [this](std::size_t sent) {
      if (sent > 0) ++punchRounds;
    };
  }

  std::promise<std::size_t> movedLater;
  std::atomic<std::size_t> punchRounds = 0;
};

TEST_P(LaterRoundTest, APathThatOpensAfterTheFirstTriesIsFoundByALaterRound) {
  std::pair<bool, std::size_t> first;
  std::size_t punchesBeforeOpening = 0;
  std::future_status later = std::future_status::timeout;
  auto opensLate = [&] {
    first = waitFor(searchEnded);
    punchesBeforeOpening = punchRounds;
    door->open();
    later = movedLater.get_future().wait_for(std::chrono::seconds(60));
  };
  constexpr std::uint64_t total = 8u << 20;
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, total, 2u << 20, opensLate), total);
  EXPECT_FALSE(first.first);
  EXPECT_EQ(first.second, attempts());
  ASSERT_EQ(later, std::future_status::ready) << "no later round moved the connection";
  expectOnePath(*clientSide, false, textOf(door->address()));
  waitUntilTheServerIsOn(false);
  expectOnePath(*serverSide, false, textOf(door->innerAddress()));
  // Its first rounds, and at least one slow one after them.
  EXPECT_GT(punchesBeforeOpening, 3u);
  auto same = [] {};
  EXPECT_EQ(streamAcross(pool, *clientSide, *serverSide, 1u << 20, 1u << 20, same), 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(Protection, LaterRoundTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// The door stays shut, and the rounds after the first go on: each side
// looks the client's peer up again no sooner than the steady schedule says,
// the gaps growing to the longest, and not every round at the first gap.
class SteadyLookUpTest : public ShutDoorTest {
 protected:
  static constexpr std::size_t kLookUps = 6;
  std::chrono::milliseconds steadyGap() const override { return std::chrono::milliseconds(100); }
  asio::awaitable<void> beforeDial(NodeAddr& addr) override {
    auto base = ShutDoorTest::beforeDial(addr);
    co_await std::move(base);
    for (auto* side : {&dialer, &acceptor}) {
      auto& schedule = coreOf(side == &dialer ? *client : *server).punchScheduleForTests();
      schedule.longestSteadyGap = std::chrono::milliseconds(400);
      // A try does not hold a round up; no stall is in sight to wake one.
      schedule.tryWindow = std::chrono::milliseconds(20);
      schedule.stallCheck = std::chrono::minutes(10);
      coreOf(side == &dialer ? *client : *server).hooksForTests().peerLookedUp =
          [side](bool steady) {
            if (!steady) return;
            std::lock_guard lock(side->mutex);
            side->at.push_back(std::chrono::steady_clock::now());
            if (side->at.size() == kLookUps) side->enough.set_value();
          };
    }
  }

  struct LookUps {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::promise<void> enough;
  };
  LookUps dialer, acceptor;
};

TEST_P(SteadyLookUpTest, TheSteadyRoundsLookThePeerUpOnTheirGrowingScheduleOnly) {
  using std::chrono::milliseconds;
  const milliseconds atLeast[] = {milliseconds(100), milliseconds(200), milliseconds(400),
                                  milliseconds(400), milliseconds(400)};
  static_assert(std::size(atLeast) == kLookUps - 1);
  for (auto* side : {&dialer, &acceptor}) {
    const char* name = side == &dialer ? "dialer" : "acceptor";
    ASSERT_EQ(side->enough.get_future().wait_for(std::chrono::seconds(60)),
              std::future_status::ready)
        << name << ": the steady rounds stopped";
    std::lock_guard lock(side->mutex);
    for (std::size_t i = 0; i + 1 < kLookUps; ++i)
      EXPECT_GE(side->at[i + 1] - side->at[i], atLeast[i]) << name << ", gap " << i;
  }
  expectOnRelay(*clientSide,
                clientRelay->describe() + " via " + textOf(serverRelay->relayedAddress()));
}

INSTANTIATE_TEST_SUITE_P(Protection, SteadyLookUpTest, ::testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peernet::test
