#include <gtest/gtest.h>

#include <VeskKit/EventStream.hpp>
#include <VeskKit/Runtime.hpp>
#include <thread>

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

}  // namespace
}  // namespace vesk
