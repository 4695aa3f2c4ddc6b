#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vesk {

class TransferPools;

// The one io_context of a process, the small pool of threads that runs it,
// and the pools for blocking and streaming work (TransferPools) that
// transfers and stores share.
class Runtime {
 public:
  explicit Runtime(unsigned threads = defaultThreads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  // Shared with whoever is given them; stop() joins their threads.
  const std::shared_ptr<TransferPools>& pools() const { return pools_; }

  // Runs `work` on the pool and blocks the calling thread (which must not be
  // one of the pool's) until it ends; returns its value or rethrows its error.
  template <class T>
  T blockOn(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future).get();
  }

  // Joins the transfer pools (their queued blocking work still runs, its
  // completions still reach the context), then stops the context and joins
  // its threads; idempotent.
  void stop();

  static unsigned defaultThreads();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<TransferPools> pools_;
};

}  // namespace vesk
