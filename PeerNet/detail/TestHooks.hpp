#pragma once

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
};

}  // namespace peernet::detail
