#include <gtest/gtest.h>

#include <VeskKit/CancellationError.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/Runtime.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

asio::awaitable<std::vector<int>> drain(EventStream<int> stream) {
  std::vector<int> seen;
  while (auto item = co_await stream.next()) seen.push_back(*item);
  co_return seen;
}

TEST(EventStream, KeepsOrderAndEndsAfterBufferedItems) {
  Runtime runtime(2);
  EventStream<int> stream;
  for (int i = 0; i < 5; ++i) stream.push(i);
  stream.finish();
  stream.push(99);  // after finish: dropped
  EXPECT_EQ(runtime.blockOn(drain(stream)), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(EventStream, ConsumerWaitingBeforeProducerSeesEveryItemInOrder) {
  Runtime runtime(4);
  EventStream<int> stream;
  auto consumer = asio::co_spawn(runtime.executor(), drain(stream), asio::use_future);
  constexpr int count = 10000;
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) stream.push(i);
    stream.finish();
  });
  auto seen = consumer.get();
  producer.join();
  ASSERT_EQ(seen.size(), std::size_t(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(seen[i], i);
}

TEST(EventStream, FinishWakesAWaitingConsumer) {
  Runtime runtime(2);
  EventStream<int> stream;
  auto consumer = asio::co_spawn(runtime.executor(), drain(stream), asio::use_future);
  stream.finish();
  EXPECT_TRUE(consumer.get().empty());
  EXPECT_TRUE(stream.isFinished());
}

// Whether next(token) gave an item, the end, or was cancelled.
asio::awaitable<std::string> nextOrCancelled(EventStream<int> stream, CancellationToken token) {
  try {
    auto item = co_await stream.next(token);
    co_return item ? std::to_string(*item) : "end";
  } catch (const CancellationError&) {
    co_return "cancelled";
  }
}

TEST(EventStream, CancellingAWaitingConsumerKeepsLaterItemsForTheNextOne) {
  Runtime runtime(2);
  EventStream<int> stream;
  CancellationSource source;
  auto waiting =
      asio::co_spawn(runtime.executor(), nextOrCancelled(stream, source.token()), asio::use_future);
  // A waiter that is already in place, or one that is still arriving: both
  // must end.
  source.cancel();
  EXPECT_EQ(waiting.get(), "cancelled");
  stream.push(7);
  // The stream has a consumer again: the next one takes the item.
  EXPECT_EQ(runtime.blockOn(nextOrCancelled(stream, {})), "7");
  // An already cancelled token ends at once, even with items waiting.
  stream.push(8);
  EXPECT_EQ(runtime.blockOn(nextOrCancelled(stream, source.token())), "cancelled");
  EXPECT_EQ(runtime.blockOn(nextOrCancelled(stream, {})), "8");
}

TEST(EventStream, CancelAndPushRacingDeliverEachItemExactlyOnce) {
  Runtime runtime(4);
  EventStream<int> stream;
  constexpr int rounds = 500;
  std::vector<int> seen;
  for (int i = 0; i < rounds; ++i) {
    CancellationSource source;
    auto waiting = asio::co_spawn(runtime.executor(), nextOrCancelled(stream, source.token()),
                                  asio::use_future);
    std::thread pusher([&] { stream.push(i); });
    source.cancel();
    pusher.join();
    auto outcome = waiting.get();
    // Cancelled before the item came: the item stays for the next consumer.
    if (outcome == "cancelled") outcome = runtime.blockOn(nextOrCancelled(stream, {}));
    seen.push_back(std::stoi(outcome));
  }
  for (int i = 0; i < rounds; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace vesk
