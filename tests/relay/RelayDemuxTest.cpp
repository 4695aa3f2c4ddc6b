// The receiving thread tells a TURN server's datagrams apart by their source
// alone: ChannelData's first byte is also that of QUIC short headers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <PeerNet/detail/Receiver.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace peernet::detail {
namespace {

using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Sends hand-made datagrams from two loopback sockets to a third that a Receiver reads, and checks
// how they come out: unwrapped, marked as control, passed on untouched or dropped. A Socket takes
// a port of its own, so the source address tells the senders apart. The receiver's callback copies
// what arrives into a vector under a mutex and signals a condition variable; the test sends a
// case, waits for its entry and compares.
struct Socket {
  int fd = -1;
  udp::endpoint at;
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still zero, so bind picks a free one, and getsockname writes it back into
    // a.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("socket");
    at = udp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  }
  ~Socket() { ::close(fd); }
  void sendTo(const Bytes& d, const udp::endpoint& to) const {
    ::sendto(fd, d.data(), d.size(), 0, to.data(), socklen_t(to.size()));
  }
};

struct Seen {
  Bytes bytes;
  udp::endpoint from;
  int server;
  bool control;
};

TEST(RelayDemuxTest, OnlyAServersDatagramsAreUnwrappedOrHandedToItsClient) {
  Socket rx, server, stranger;
  const udp::endpoint peer(asio::ip::make_address("203.0.113.9"), 60000);
  auto routes = std::make_shared<RelayRoutes>();
  // The one server is index 0 in the results, and only channel 0x4001 leads to a peer; 0x4002
  // below has no entry.
  routes->servers.push_back({server.at, nullptr, nullptr, {{0x4001, peer}}});

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  Receiver* self = nullptr;
  Receiver receiver(18, [&](std::unique_ptr<RxBatch> batch) {
    {
      std::lock_guard lock(mutex);
      // The bytes are copied because the batch goes back to the receiver below, once the lock is
      // released.
      for (auto& d : batch->datagrams)
        seen.push_back(
            {Bytes(batch->data.begin() + d.offset, batch->data.begin() + d.offset + d.length),
             d.from, d.server, d.control});
      changed.notify_all();
    }
    self->giveBack(std::move(batch));
  });
  // The callback reaches its own receiver through self, so this must be set before start lets
  // datagrams in.
  self = &receiver;
  receiver.setRoutes(routes);
  receiver.start(rx.fd, false);

  const Bytes onChannel{0x40, 0x01, 0x00, 0x03, 7, 8, 9, 0};  // padded
  const Bytes otherChannel{0x40, 0x02, 0x00, 0x01, 5};
  const Bytes stun{0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                   3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  struct Case {
    const Socket* from;
    Bytes sent;
    Seen expected;
  };
  const std::vector<Case> cases = {
      {&server, onChannel, {{7, 8, 9}, peer, 0, false}},
      {&server, otherChannel, {otherChannel, server.at, 0, true}},
      {&server, stun, {stun, server.at, 0, true}},
      // The same bytes from anyone else are QUIC's, untouched.
      {&stranger, onChannel, {onChannel, stranger.at, -1, false}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    cases[i].from->sendTo(cases[i].sent, rx.at);
    std::unique_lock lock(mutex);
    // Entries are only appended, so entry i belongs to this case as long as the earlier ones gave
    // exactly one each.
    changed.wait(lock, [&] { return seen.size() > i; });
    EXPECT_EQ(seen[i].bytes, cases[i].expected.bytes);
    EXPECT_EQ(seen[i].from, cases[i].expected.from);
    EXPECT_EQ(seen[i].server, cases[i].expected.server);
    EXPECT_EQ(seen[i].control, cases[i].expected.control);
  }

  // STUN from anyone else (a peer's punch) goes no further, counted; what
  // that stranger sends next still does.
  stranger.sendTo(stun, rx.at);
  stranger.sendTo(onChannel, rx.at);
  {
    std::unique_lock lock(mutex);
    // Four cases gave four entries. Were the STUN datagram let through, it would be the fifth and
    // the count of dropped ones would stay at 0.
    changed.wait(lock, [&] { return seen.size() > cases.size(); });
    EXPECT_EQ(seen.back().bytes, onChannel);
    EXPECT_EQ(receiver.stunDropped(), 1u);
  }

  // Without routes, a server is a stranger too.
  receiver.setRoutes(nullptr);
  server.sendTo(onChannel, rx.at);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() > cases.size() + 1; });
    EXPECT_EQ(seen.back().server, -1);
    EXPECT_EQ(seen.back().bytes, onChannel);
  }
  receiver.stop();
}

}  // namespace
}  // namespace peernet::detail
