/*
 * Sends the newest byte count from a background loop that report() starts when none is running and
 * that ends once no count is waiting. The mutex guards the waiting count, the sending flag and the
 * flush waiters, and it is released before anything is awaited.
 */
#include <VeskKit/ProgressReports.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace vesk {

ProgressReports::ProgressReports(asio::any_io_executor executor, std::shared_ptr<IrohNode> node,
                                 Uuid transferId, std::string to)
    : executor_(std::move(executor)),
      node_(std::move(node)),
      transferId_(transferId),
      to_(std::move(to)) {}

void ProgressReports::report(std::int64_t bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting = bytes;
    if (state_->sending) return;
    state_->sending = true;
  }
  // The loop holds its own copies and a share of the state, so it may outlive this object.
  asio::co_spawn(executor_, sendAll(state_, node_, transferId_, to_), asio::detached);
}

asio::awaitable<void> ProgressReports::flushed() {
  Completion<void> done;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->sending) co_return;
    state_->flushes.push_back(done);
  }
  co_await done.wait();
}

asio::awaitable<void> ProgressReports::sendAll(std::shared_ptr<State> state,
                                               std::shared_ptr<IrohNode> node, Uuid transferId,
                                               std::string to) {
  for (;;) {
    std::optional<std::int64_t> bytes;
    std::vector<Completion<void>> flushes;
    {
      std::lock_guard lock(state->mutex);
      // Taking the count and clearing `sending` under one lock means a concurrent report() either
      // leaves a count this loop sees or starts a new loop.
      bytes = std::exchange(state->waiting, std::nullopt);
      if (!bytes) {
        state->sending = false;
        flushes.swap(state->flushes);
      }
    }
    if (!bytes) {
      for (auto& flush : flushes) flush.complete();
      co_return;
    }
    try {
      auto sending = node->send(ControlMessage::progress(transferId, *bytes), to);
      co_await std::move(sending);
    } catch (...) {
    }
  }
}

}  // namespace vesk
