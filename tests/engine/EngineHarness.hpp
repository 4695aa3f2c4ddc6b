#pragma once

// Two devices, each with a real node on loopback, its stores and a transfer
// engine on a manual clock. A small dispatcher of each device's own routes
// the node's control messages to its engine, as the control plane does, and
// can be held to keep messages back. Waits are bounded in real time only to
// turn a hang into a failure. Devices and pairs are compiled once, in
// EngineHarness.cpp, into the test support library.

#include <gtest/gtest.h>

#include <VeskKit/ALPN.hpp>
#include <VeskKit/ContactStore.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/ManualClock.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/SystemActivity.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/GatedStreams.hpp"
#include "support/TempDirectory.hpp"
#include "transport/TransportHarness.hpp"

namespace vesk::test {

using namespace std::chrono_literals;

inline constexpr auto patience = std::chrono::seconds(120);

// A list that one side appends to and a test waits on.
template <class T>
class Recorder {
 public:
  void add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Marks how far the producer has come, for settle().
  void mark(std::int64_t marker) {
    {
      std::lock_guard lock(mutex_);
      marker_ = marker;
    }
    changed_.notify_all();
  }
  bool waitForMark(std::int64_t marker) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return marker_ >= marker; });
  }
  // Waits until `done` holds for the items; false after `limit` of real time.
  bool waitFor(std::function<bool(const std::vector<T>&)> done,
               std::chrono::milliseconds limit = patience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(items_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
  std::int64_t marker_ = 0;
};

// What an operation run on the runtime gave: its value, or the text of its
// error (rendered on the runtime, so no exception object crosses threads).
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
};

template <class T>
std::future<Result<T>> launch(Runtime& runtime, asio::awaitable<T> operation) {
  auto run = [](asio::awaitable<T> op) -> asio::awaitable<Result<T>> {
    Result<T> result;
    try {
      result.value.emplace(co_await std::move(op));
    } catch (...) {
      result.error = failureText(std::current_exception());
    }
    co_return result;
  };
  return asio::co_spawn(runtime.executor(), run(std::move(operation)), asio::use_future);
}

inline std::future<Result<bool>> launch(Runtime& runtime, asio::awaitable<void> operation) {
  auto run = [](asio::awaitable<void> op) -> asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  };
  return launch(runtime, run(std::move(operation)));
}

// Runtime::blockOn() for results without an empty value.
template <class T>
T valueOf(Runtime& runtime, asio::awaitable<T> operation) {
  auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  return *runtime.blockOn(wrapped(std::move(operation)));
}

template <class T>
Result<T> finish(std::future<Result<T>>& future) {
  if (future.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not end";
    return {std::nullopt, "did not end"};
  }
  return future.get();
}

inline std::string kindOf(const Transfer& t) { return caseName(t.status().kind()); }

struct DeviceOptions {
  ReceivePolicy policy = ReceivePolicy::standard();
  // Steps the receiving transport's clock at every reading, so that it
  // reports progress often; zero keeps its real pacing.
  Duration progressStep{};
  // Outgoing streams that stall after `gateAfter` bytes until released.
  int gatedStreams = 0;
  std::size_t gateAfter = 0;
  // The node's secret key; a fresh one when empty.
  Bytes secret;
};

class Device {
 public:
  Device(Runtime& runtime, std::filesystem::path root, std::string name,
         DeviceOptions options = {});
  ~Device();

  void start();
  // Ends every wait still open, then the node; the engine's stream is ended
  // for the recorder only.
  void stop();
  // Returns once the update recorder holds every update of every engine
  // step queued so far: a marker pushed behind them comes out after them.
  void settle();
  // A node that stops while a transfer runs, as when the device goes away.
  void shutDownNode();

  const std::string& id() const { return node->nodeId(); }
  std::filesystem::path inbox() const { return root_ / "inbox"; }
  std::filesystem::path outbox() const { return root_ / "outbox"; }

  std::filesystem::path makeFile(const std::string& name, ByteView bytes);
  void pairWith(const Device& other, std::optional<std::int64_t> autoAcceptBytes = std::nullopt);
  // Opens the control channel and waits until both ends hold it.
  void connectTo(Device& other);
  // Holds back every control message that arrives from now on.
  void hold();
  void release();

  // The updates of one transfer, in order.
  std::vector<Transfer> updatesOf(const Uuid& transferId) const;
  // Waits for an update of the transfer that satisfies `match`.
  bool waitForUpdate(const Uuid& transferId, std::function<bool(const Transfer&)> match) const;
  bool waitForStatus(const Uuid& transferId, TransferStatus status) const;
  // Waits for the first prompt (incomingTransfer event) beyond `seen` prompts.
  std::optional<NodeEvent::IncomingTransfer> nextPrompt(std::size_t seen = 0) const;
  std::optional<Transfer> record(const Uuid& transferId);

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CountingSystemActivity> activity = std::make_shared<CountingSystemActivity>();
  std::shared_ptr<LocalFileManager> files = std::make_shared<LocalFileManager>();
  std::shared_ptr<IrohNode> node;
  std::shared_ptr<ContactStore> contacts;
  std::shared_ptr<SendQueue> queue;
  std::shared_ptr<GatedStreams> gate;
  std::shared_ptr<StreamTransport> transport;
  std::shared_ptr<TransferEngine> engine;
  std::shared_ptr<Recorder<Transfer>> updates = std::make_shared<Recorder<Transfer>>();
  std::shared_ptr<Recorder<NodeEvent::IncomingTransfer>> prompts =
      std::make_shared<Recorder<NodeEvent::IncomingTransfer>>();
  std::shared_ptr<Recorder<NodeEvent::Presence>> presence =
      std::make_shared<Recorder<NodeEvent::Presence>>();

 private:
  struct DispatchState {
    std::mutex mutex;
    bool held = false;
    Completion<void> opened;
  };

  static constexpr const char* settleMark = "settle";

  static asio::awaitable<void> record(EventStream<Transfer> stream,
                                      std::shared_ptr<Recorder<Transfer>> into);
  // What the control plane does with the node's events, reduced to the
  // engine's part.
  static asio::awaitable<void> dispatch(
      EventStream<NodeEvent> events, std::weak_ptr<TransferEngine> weak,
      std::shared_ptr<DispatchState> state,
      std::shared_ptr<Recorder<NodeEvent::IncomingTransfer>> prompts,
      std::shared_ptr<Recorder<NodeEvent::Presence>> presence);

  Runtime& runtime_;
  std::filesystem::path root_;
  std::string name_;
  DeviceOptions options_;
  std::shared_ptr<DispatchState> dispatch_ = std::make_shared<DispatchState>();
  EventStream<Transfer> updateStream_;
  std::future<void> recording_;
  std::int64_t markers_ = 0;
  std::future<void> dispatching_;
  bool stopped_ = false;
};

// A sender and a receiver, paired both ways and connected unless a test
// says otherwise.
class EnginePair : public ::testing::Test {
 protected:
  void TearDown() override;

  // For a table of cases: fresh devices in fresh directories.
  void startOver();
  void dropDevices();

  void make(DeviceOptions senderOptions = {}, DeviceOptions receiverOptions = {},
            bool pairBoth = true, bool connect = true);

  std::future<Result<Transfer>> startSend(const std::filesystem::path& file);
  // The id of the newest record on the sender, once one is offered.
  std::optional<Uuid> offeredId(std::size_t nth = 0);

  TempDirectory dir_;
  Runtime runtime_{4};
  std::unique_ptr<Device> sender_;
  std::unique_ptr<Device> receiver_;
};

}  // namespace vesk::test
