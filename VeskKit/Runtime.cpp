#include <VeskKit/Runtime.hpp>
#include <algorithm>

namespace vesk {

unsigned Runtime::defaultThreads() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace vesk
