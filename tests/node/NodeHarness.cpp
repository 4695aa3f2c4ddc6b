#include "node/NodeHarness.hpp"

namespace vesk::test {

std::unique_ptr<Backend> makeBackend(const std::string& name) {
  if (name == "memory") return std::make_unique<MemoryBackend>();
  if (name == "loopback") return std::make_unique<LoopbackBackend>();
  throw std::invalid_argument("no backend " + name);
}

}  // namespace vesk::test
