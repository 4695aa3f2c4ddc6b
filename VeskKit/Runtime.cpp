#include <VeskKit/Runtime.hpp>
#include <VeskKit/TransferPools.hpp>

namespace vesk {

// Two threads: a node's network runs on one strand and the transfers'
// hashing and file I/O on a pool of their own, so more threads here add no
// throughput, only hand-offs between cores and wake-ups (measured: a
// transfer between two nodes of one process runs about a third slower on
// four threads than on two).
unsigned Runtime::defaultThreads() { return 2; }

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(context_)), pools_(std::make_shared<TransferPools>()) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  pools_->stop();
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace vesk
