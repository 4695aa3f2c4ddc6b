#pragma once

#include <VeskHost/DaemonBackend.hpp>
#include <VeskKit/EventStream.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vesk::host {

// Hands every transfer record the engine publishes to each current watcher:
// the engine's update stream has one consumer, the daemon, and any number of
// clients follow transfers. Safe to use from any thread.
class TransferFeed {
 public:
  void publish(const Transfer& record);
  // Ends every watch, and every later one at once.
  void finish();
  std::unique_ptr<TransferWatch> watch();

 private:
  struct Shared {
    std::mutex mutex;
    bool finished = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, EventStream<Transfer>> watchers;
  };
  class Watch;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vesk::host
