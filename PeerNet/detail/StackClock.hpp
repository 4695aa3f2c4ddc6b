#pragma once

// Measures the time a connection spends inside the QUIC stack itself, leaving
// out the endpoint's callbacks that the stack calls. That time bounds what
// one connection can carry, whatever the rest of the endpoint costs.

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace peernet::detail {

class StackClock {
 public:
  using Ticks = std::uint64_t (*)();

  // Reads a tick counter: the time stamp counter where there is one (a
  // third of the cost of the system clock, which would weigh on every
  // packet), else the steady clock's nanoseconds.
  static std::uint64_t readTicks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }

  // Off, every call is a test of one flag. `ticks` and `overhead` (ticks one
  // reading adds to an interval, taken off each) are for tests.
  explicit StackClock(bool on, Ticks ticks = &readTicks, std::uint64_t overhead = readingOverhead())
      : on_(on), ticks_(ticks), overhead_(overhead) {
    if (on_) {
      startTicks_ = ticks_();
      startTime_ = std::chrono::steady_clock::now();
    }
  }
  StackClock(const StackClock&) = delete;
  StackClock& operator=(const StackClock&) = delete;

  // Around a call into the stack, on the connection's thread.
  class Call {
   public:
    explicit Call(StackClock& clock) : clock_(clock.on_ ? &clock : nullptr) {
      if (!clock_) return;
      outer_ = active;
      if (outer_) outer_->pause();
      active = clock_;
      clock_->resume();
    }
    ~Call() {
      if (!clock_) return;
      clock_->pause();
      active = outer_;
      if (outer_) outer_->resume();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    StackClock* clock_;
    StackClock* outer_ = nullptr;
  };

  // At the top of a callback: its time is the endpoint's. Outside a Call it
  // does nothing.
  class Callback {
   public:
    Callback() : clock_(active) {
      if (clock_) clock_->pause();
      active = nullptr;
    }
    ~Callback() {
      active = clock_;
      if (clock_) clock_->resume();
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    StackClock* clock_;
  };

  // Safe from any thread.
  std::uint64_t totalTicks() const { return total_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds total() const {
    if (!on_) return {};
    auto ticks = totalTicks();
    if (ticks_ != &readTicks) return std::chrono::nanoseconds(ticks);  // a test's own ticks
    // Ticks to nanoseconds, by the clock's rate over this clock's life.
    double elapsedTicks = double(readTicks() - startTicks_);
    auto elapsed = std::chrono::steady_clock::now() - startTime_;
    if (elapsedTicks <= 0) return {};
    return std::chrono::nanoseconds(std::int64_t(
        double(ticks) * double(std::chrono::nanoseconds(elapsed).count()) / elapsedTicks));
  }

 private:
  void resume() { from_ = ticks_(); }
  void pause() {
    auto now = ticks_();
    auto spent = now - from_;
    // Single writer: a plain add, visible to readers on other threads.
    if (spent > overhead_)
      total_.store(total_.load(std::memory_order_relaxed) + spent - overhead_,
                   std::memory_order_relaxed);
  }

  // The least that two readings in a row differ by.
  static std::uint64_t readingOverhead() {
    static const std::uint64_t overhead = [] {
      std::uint64_t least = UINT64_MAX;
      for (int i = 0; i < 1000; ++i) {
        auto a = readTicks();
        auto b = readTicks();
        if (b - a < least) least = b - a;
      }
      return least;
    }();
    return overhead;
  }

  static inline thread_local StackClock* active = nullptr;

  bool on_;
  Ticks ticks_;
  std::uint64_t overhead_;
  std::uint64_t from_ = 0;
  std::uint64_t startTicks_ = 0;
  std::chrono::steady_clock::time_point startTime_;
  std::atomic<std::uint64_t> total_ = 0;
};

}  // namespace peernet::detail
