// The receiving thread's reads: every datagram arrives once, in order and
// whole, with the socket handing over single or coalesced datagrams.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <PeerNet/detail/Receiver.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

using namespace peernet::detail;

namespace {

struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::uint8_t>> datagrams;

  void waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return datagrams.size() >= n; });
  }
};

int boundSocket(sockaddr_in& at) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    throw std::runtime_error("socket");
  return fd;
}

std::vector<std::uint8_t> datagram(std::size_t i, std::size_t size) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t k = 0; k < size; ++k) d[k] = std::uint8_t(i * 31 + k);
  d[0] = 0x40;  // a short header, for no connection the receiver knows
  return d;
}

class ReceiverReads : public ::testing::TestWithParam<bool> {};

TEST_P(ReceiverReads, EveryDatagramOnceInOrderAndWhole) {
  const bool gro = GetParam();
  sockaddr_in at{}, from{};
  int rx = boundSocket(at);
  int tx = boundSocket(from);
  if (gro) {
    int one = 1;
    if (::setsockopt(rx, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) GTEST_SKIP() << "no UDP_GRO";
  }

  Collected got;
  Receiver* self = nullptr;
  Receiver receiver(18, [&](std::unique_ptr<RxBatch> batch) {
    {
      std::lock_guard lock(got.mutex);
      for (auto& d : batch->datagrams)
        got.datagrams.emplace_back(batch->data.begin() + d.offset,
                                   batch->data.begin() + d.offset + d.length);
      got.changed.notify_all();
    }
    self->giveBack(std::move(batch));
  });
  self = &receiver;
  receiver.start(rx, gro);

  // More than one batch holds, of the sizes a connection sends, and one
  // datagram longer than any slot without GRO, which must not arrive cut.
  // Sent in rounds that any socket buffer holds, so that none is lost.
  constexpr std::size_t count = 300, round = 50;
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = i % 7 == 0 ? 200 : 1452;
    if (i == 150) size = 3000;
    auto d = datagram(i, size);
    ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
              ssize_t(d.size()));
    if (gro || size <= Receiver::kBatchBytes / Receiver::kMaxMessages)
      sent.push_back(std::move(d));  // the long one is dropped, not cut
    if ((i + 1) % round == 0) got.waitFor(sent.size());
  }
  got.waitFor(sent.size());
  receiver.stop();
  ::close(rx);
  ::close(tx);
  std::lock_guard lock(got.mutex);
  ASSERT_EQ(got.datagrams.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got.datagrams[i], sent[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutGro, ReceiverReads, ::testing::Bool());

}  // namespace
