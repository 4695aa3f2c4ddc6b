#pragma once

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/Job.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/awaitable.hpp>
#include <deque>
#include <memory>

namespace vesk {

// Lets one write-all at a time onto a stream, in the order the writers
// arrived, so that frames never interleave. Used only on the node's strand.
class WriteGate {
 public:
  asio::awaitable<void> acquire() {
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    Completion<void> turn;
    queue_.push_back(turn);
    co_await turn.wait();
  }

  // Hands the gate to the next writer, if any.
  void release() {
    if (queue_.empty()) {
      busy_ = false;
      return;
    }
    auto next = queue_.front();
    queue_.pop_front();
    next.complete();
  }

 private:
  bool busy_ = false;
  std::deque<Completion<void>> queue_;
};

// The node's one control channel to a peer: a "vesk/control/1" connection,
// the sending half of its one bidirectional stream, and the job that reads
// the receiving half. `id` tells a channel from the one that replaced it.
struct ControlChannel {
  Uuid id;
  std::shared_ptr<peernet::Connection> connection;
  std::shared_ptr<peernet::SendStream> send;
  Job reader;
  std::shared_ptr<WriteGate> gate = std::make_shared<WriteGate>();
};

}  // namespace vesk
