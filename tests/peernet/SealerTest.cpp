// The worker hand-off of sealed batches: order, buffer accounting, and the
// wake-up a starved connection waits for.

#include <gtest/gtest.h>

#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "peernet/LaneIdle.hpp"

using namespace peernet::detail;
using peernet::test::waitIdle;

namespace {

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint8_t> firstBytes;  // of each batch sent, in order
  bool hold = false;                     // the "socket" blocks while set

  void send(const std::uint8_t* data) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !hold; });
    firstBytes.push_back(data[0]);
    changed.notify_all();
  }
  void waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return firstBytes.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
};

Sealer::Send into(Recorder& socket) {
  return [&socket](const asio::ip::udp::endpoint&, const std::uint8_t* data, std::size_t,
                   std::size_t, Relay*) { socket.send(data); };
}

SealBatch batchOf(std::shared_ptr<SealLane> lane, PacketBuffer buffer, std::uint8_t tag) {
  SealBatch b;
  buffer[0] = tag;
  b.buffer = std::move(buffer);
  b.size = 1;
  b.segment = 1;
  b.lane = std::move(lane);
  return b;
}

}  // namespace

TEST(SealerTest, BatchesGoOutInOrderAndAStarvedLaneIsWokenOnce) {
  Recorder socket;
  socket.hold = true;
  Worker sealing, sending;
  Sealer sealer(sealing, sending, into(socket));
  auto lane = std::make_shared<SealLane>(64);
  std::atomic<int> wakes = 0;
  lane->setOnFree([&] { ++wakes; });

  for (std::size_t i = 0; i < SealLane::kBuffers; ++i) {
    auto buffer = lane->take();
    ASSERT_EQ(buffer.size(), 64u) << i;
    sealer.submit(batchOf(lane, std::move(buffer), std::uint8_t(i)));
  }
  EXPECT_TRUE(lane->take().empty());        // every buffer is in flight: starved
  EXPECT_EQ(lane->take(true).size(), 64u);  // but a forced one is always there

  socket.release();
  waitIdle(*lane);
  EXPECT_EQ(wakes.load(), 1);
  ASSERT_EQ(socket.firstBytes.size(), SealLane::kBuffers);
  for (std::size_t i = 0; i < SealLane::kBuffers; ++i)
    EXPECT_EQ(socket.firstBytes[i], std::uint8_t(i));
  EXPECT_EQ(lane->take().size(), 64u);
}

// Whichever of the two workers stops, later batches are dropped whole and
// their buffers come back.
TEST(SealerTest, AfterAWorkerStopsBatchesAreDroppedAndTheirBuffersReturn) {
  for (bool stopSending : {false, true}) {
    SCOPED_TRACE(stopSending ? "sending worker stopped" : "sealing worker stopped");
    Recorder socket;
    Worker sealing, sending;
    Sealer sealer(sealing, sending, into(socket));
    auto lane = std::make_shared<SealLane>(16);
    sealer.submit(batchOf(lane, lane->take(), 7));
    socket.waitFor(1);
    (stopSending ? sending : sealing).stop();
    for (std::size_t i = 0; i < SealLane::kBuffers; ++i)
      sealer.submit(batchOf(lane, lane->take(), 8));
    waitIdle(*lane);  // returns: nothing is left in flight
    EXPECT_EQ(socket.firstBytes, std::vector<std::uint8_t>{7});
    EXPECT_EQ(lane->take().size(), 16u);
  }
}

// Keys retired while batches are with the workers are released once those
// batches are done, on a worker; with none in flight, at once. The caller
// never waits.
TEST(SealerTest, RetiredKeysGoOnceTheBatchesBeforeThemAreDone) {
  Recorder socket;
  socket.hold = true;
  Worker sealing, sending;
  Sealer sealer(sealing, sending, into(socket));
  auto lane = std::make_shared<SealLane>(16);
  std::atomic<bool> released = false;
  bool idleAtOnce = false;
  lane->whenIdle([&] { idleAtOnce = true; });
  EXPECT_TRUE(idleAtOnce);
  lane->retire([&] { released = true; });
  EXPECT_TRUE(released.exchange(false));

  sealer.submit(batchOf(lane, lane->take(), 1));
  sealer.submit(batchOf(lane, lane->take(), 2));
  std::promise<void> releasedThen;
  lane->retire([&] {
    released = true;
    releasedThen.set_value();
  });
  // Both batches are held in the socket: neither is done.
  EXPECT_TRUE(lane->busy());
  EXPECT_FALSE(released.load());
  socket.release();
  releasedThen.get_future().wait();
  socket.waitFor(2);
  EXPECT_TRUE(released.load());
  waitIdle(*lane);
  EXPECT_FALSE(lane->busy());
}
