#pragma once

#include <PeerNet/Endpoint.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace peernet::test {

// An io_context run by a few threads; blockOn runs a coroutine to its end.
// The coroutine and all it starts share a strand: the branches of `a && b`
// would otherwise run on two threads at once, and asio's cancellation
// between them is not made for that.
class Pool {
 public:
  explicit Pool(unsigned threads = 4) : work_(asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Pool() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }
  template <class T>
  T blockOn(asio::awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(context_), std::move(work), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

inline asio::ip::udp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

inline std::uint16_t portOf(const Endpoint& e) {
  for (auto& a : e.localAddresses())
    if (a.address().is_loopback()) return a.port();
  return e.localAddresses().at(0).port();
}

// Where packet protection runs: every test runs in each way.
struct Protection {
  const char* name;
  bool onWorkers;
  bool receiveHelper;
};
inline constexpr Protection kProtections[] = {
    {"Inline", false, false},
    {"OnWorkers", true, false},
    {"OnWorkersWithReceiveHelper", true, true},
};

inline EndpointOptions quietOptions() {
  EndpointOptions o;
  o.localDiscovery = false;
  return o;
}

}  // namespace peernet::test
