#pragma once

// A thread of the endpoint's own that runs tasks in the order they were
// posted: sealing and sending packets, beside the strand that runs the
// connections.

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace peernet::detail {

// Whether the endpoint's threads should wait awake for work that is about to
// come. That pays while other cores are free to do that work; with only a
// few, a thread spinning takes its core from the ones with work to do.
// Counts the cores this process may run on (taskset, cpusets), not the
// machine's.
inline bool spinningPays() {
  static const bool pays = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 8;
    return std::thread::hardware_concurrency() >= 8;
  }();
  return pays;
}

// One step of a short busy wait.
inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class Worker {
 public:
  Worker() = default;
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // False once stopped: the task did not run and will not.
  bool post(std::function<void()> task);
  // Runs what was posted, then ends the thread.
  void stop();
  // Whether stop() was called: posting fails from then on.
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_ = 0;  // queue_.size(), read without the lock while spinning
  bool sleeping_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace peernet::detail
