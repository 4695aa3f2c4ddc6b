#pragma once

#include <PeerNet/detail/PortMappingProtocol.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

// A router that answers from a script the test writes: each map() takes the
// next answer (a mapping, or the text of a failure). Records every call.
// The script outlives the protocol object, which the mapper owns.
struct RouterScript {
  struct Call {
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::chrono::seconds lifetime{0};
  };
  using Answer = std::variant<peernet::detail::PortMapping, std::string>;

  void answer(Answer a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
  }
  // map() blocks until open() while held.
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void open() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  // Blocks the test until map() has been called `count` times in all (or
  // `limit` of real time passes); returns the calls so far.
  std::vector<Call> waitForCalls(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
    return calls;
  }
  std::size_t callCount() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::vector<peernet::detail::PortMapping> unmapped() {
    std::lock_guard lock(mutex);
    return unmaps;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Answer> answers;
  std::vector<Call> calls;
  std::vector<peernet::detail::PortMapping> unmaps;
  bool held = false;
};

class FakePortMapping final : public peernet::detail::PortMappingProtocol {
 public:
  FakePortMapping(const char* name, std::shared_ptr<RouterScript> script)
      : name_(name), script_(std::move(script)) {}

  const char* name() const override { return name_; }

  peernet::detail::PortMapping map(std::uint16_t internalPort, std::uint16_t externalPort,
                                   std::chrono::seconds lifetime) override {
    std::unique_lock lock(script_->mutex);
    script_->calls.push_back({internalPort, externalPort, lifetime});
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return !script_->held; });
    if (script_->answers.empty()) throw peernet::detail::PortMappingError("no answer scripted");
    auto a = std::move(script_->answers.front());
    script_->answers.pop_front();
    if (auto* failure = std::get_if<std::string>(&a))
      throw peernet::detail::PortMappingError(*failure);
    return std::get<peernet::detail::PortMapping>(a);
  }

  void unmap(const peernet::detail::PortMapping& mapping, std::uint16_t) override {
    std::lock_guard lock(script_->mutex);
    script_->unmaps.push_back(mapping);
    script_->changed.notify_all();
  }

 private:
  const char* name_;
  std::shared_ptr<RouterScript> script_;
};
