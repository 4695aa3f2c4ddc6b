#include <PeerNet/detail/Worker.hpp>
#include <chrono>

namespace peernet::detail {

bool Worker::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    wake = sleeping_;
  }
  if (wake) wake_.notify_one();
  return true;
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Worker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      // Under load the next task comes within microseconds: waiting for it
      // awake costs less than a sleep and a wake-up on both sides.
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (spinningPays() && queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until)
        relaxCpu();
      lock.lock();
      if (!queue_.empty() || stopping_) continue;
      sleeping_ = true;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      sleeping_ = false;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes on this thread, before the next task
    lock.lock();
  }
}

}  // namespace peernet::detail
