#pragma once

#include <cstddef>
#include <functional>

namespace peernet::detail {

struct SealBatch;

// Points where a test can stop or watch an endpoint's threads, to make an
// interleaving of them happen every time. Set before the endpoint carries
// any traffic; empty in every other use.
struct TestHooks {
  // On a worker, before it seals a batch.
  std::function<void(const SealBatch&)> beforeSealing;
  // On the strand, once a connection has finished and let go of its streams.
  std::function<void()> connectionFinished;
  // On the strand: a dialer's first tries for a direct path ended, moved or
  // not, after that many tries.
  std::function<void(bool moved, std::size_t tries)> directSearchEnded;
  // On the strand: a later round, after those, moved the connection.
  std::function<void(std::size_t rounds)> movedInLaterRound;
  // On the strand, after each round of punches the accepting side sent.
  std::function<void(std::size_t sent)> punched;
  // On the strand: a dialer's direct path stopped answering, and its move
  // back to the relay ended, moved or not.
  std::function<void(bool moved)> fellBack;
  // On the strand: a connection's current path changed, and paths() shows it.
  std::function<void()> pathMoved;
};

}  // namespace peernet::detail
