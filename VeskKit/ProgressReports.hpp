#pragma once

#include <VeskKit/Completion.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// Tells a sender how many bytes of its transfer the receiver holds, without
// holding up the receive: report() returns at once, and one message at a
// time goes out in the background. A count reported while a message is
// still on its way replaces any count waiting behind it, so a busy channel
// gets fewer, newer counts, and the last count always goes out. Failed sends
// are ignored.
class ProgressReports {
 public:
  ProgressReports(asio::any_io_executor executor, std::shared_ptr<IrohNode> node, Uuid transferId,
                  std::string to);

  // Callable from any thread.
  void report(std::int64_t bytes);
  // Suspends until every reported count has gone out (or failed to), so
  // that a verdict sent afterwards comes after the last count.
  asio::awaitable<void> flushed();

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::int64_t> waiting;
    bool sending = false;
    std::vector<Completion<void>> flushes;
  };
  static asio::awaitable<void> sendAll(std::shared_ptr<State> state, std::shared_ptr<IrohNode> node,
                                       Uuid transferId, std::string to);

  asio::any_io_executor executor_;
  std::shared_ptr<IrohNode> node_;
  Uuid transferId_;
  std::string to_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vesk
