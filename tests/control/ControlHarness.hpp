#pragma once

// What the control-plane tests share: devices made of every component a
// service wires together (node, contact store, presence monitor, send queue,
// transfer engine, control plane) on one runtime and one manual clock; bare
// nodes that a test plays by hand; node ids chosen to sort before or after
// another; and supervisor ticks driven on the manual clock.

#include <gtest/gtest.h>

#include <VeskKit/ControlPlane.hpp>
#include <VeskKit/ManualClock.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/SystemActivity.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <support/TempDirectory.hpp>
#include <vector>

#include "node/NodeHarness.hpp"

namespace vesk::test {

struct Device {
  std::string id;
  std::shared_ptr<IrohNode> node;
  std::shared_ptr<ContactStore> contacts;
  std::shared_ptr<PresenceMonitor> presence;
  std::shared_ptr<SendQueue> queue;
  std::shared_ptr<TransferEngine> engine;
  std::shared_ptr<ControlPlane> control;
  std::filesystem::path downloads;
};

// Where a new node's id falls against another's.
enum class Sorts { anywhere, before, after };

struct DeviceOptions {
  std::string label = "Laptop";
  std::string owner = "Anna";
  ControlPlane::Liveness liveness = ControlPlane::Liveness::standard;
  Sorts sorts = Sorts::anywhere;
  std::string than = {};  // the id that `sorts` refers to
  bool run = true;
};

class ControlHarness {
 public:
  // "memory" (the in-memory network) or "loopback" (real endpoints on
  // 127.0.0.1).
  explicit ControlHarness(const std::string& backend);
  ~ControlHarness();

  Runtime& runtime() { return runtime_; }
  ManualClock& clock() { return *clock_; }
  Backend& backend() { return *backend_; }

  Device& device(DeviceOptions options = {});
  // A started node without a control plane, whose events the test reads.
  std::shared_ptr<IrohNode> bareNode(Sorts sorts = Sorts::anywhere, const std::string& than = {});
  // A valid node id that no endpoint has.
  static std::string unreachableId(Sorts sorts = Sorts::anywhere, const std::string& than = {});

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::milliseconds limit = 10s) {
    auto pending = spawn(std::move(work));
    if (pending.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("timed out waiting for the control plane");
    }
    return pending.get();
  }
  template <class T>
  Pending<T> spawn(asio::awaitable<T> work) {
    return Pending<T>(
        asio::co_spawn(runtime_.context(), capture(std::move(work)), asio::use_future));
  }

  NodeEvent nextEvent(ControlPlane& control);
  NodeEvent nextEvent(IrohNode& node);
  // The next control message `node` reads, skipping nothing: any other event
  // fails the test.
  ControlMessage nextMessage(IrohNode& node, const std::string& from);

  // Stores each device as the other's contact, as a pairing would.
  void storeAsContacts(Device& a, Device& b);
  void storeContact(Device& of, const std::string& nodeId, std::string label = "Peer",
                    std::optional<std::string> owner = std::nullopt);
  std::vector<std::string> hints(IrohNode& node) { return run(node.localAddresses()); }

  // A bare node dials `device` and says hello, so that the device sees the
  // channel; consumes the device's presence event.
  void connectBare(IrohNode& bare, Device& device, const std::string& label = "Bare");

  // One supervisor pass of every running control plane: waits until each is
  // asleep (`sleepers` in all) and no dial is under way, advances the clock
  // by one tick, and waits until they sleep again and their dials have
  // ended.
  void tick(std::size_t sleepers, int count = 1);
  void advance(Duration by, std::size_t sleepers);

  ControlPlane::LivenessState state(Device& device) { return run(device.control->livenessState()); }
  // Waits until no dial of the device is under way (each check is one call
  // into the control plane; the dial jobs end on their own).
  ControlPlane::LivenessState settledDials(Device& device);
  // For state that only shows in a component: checks `holds` (which calls
  // into components) until it is true, for at most 10 s of real time.
  void waitUntil(const std::function<bool()>& holds);

  std::shared_ptr<CapturingLogSink> log() const { return log_; }

 private:
  static peernet::SecretKey orderedKey(Sorts sorts, const std::string& than);

  std::unique_ptr<Backend> backend_;
  Runtime runtime_{4};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
  ScopedLogSink logScope_{log_};
  TempDirectory dir_;
  std::deque<Device> devices_;
  std::vector<std::shared_ptr<IrohNode>> bare_;
};

}  // namespace vesk::test
