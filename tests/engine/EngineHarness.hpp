#pragma once

// Two devices, each with a real node on loopback, its stores and a transfer
// engine on a manual clock. A small dispatcher of each device's own routes
// the node's control messages to its engine, as the control plane does, and
// can be held to keep messages back. Waits are bounded in real time only to
// turn a hang into a failure.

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
  Device(Runtime& runtime, std::filesystem::path root, std::string name, DeviceOptions options = {})
      : runtime_(runtime), root_(std::move(root)), name_(std::move(name)), options_(options) {
    std::filesystem::create_directories(root_ / "outbox");
    if (options_.secret.empty()) options_.secret = secureRandomBytes(32);
    std::vector<std::string> alpns(ALPN::all.begin(), ALPN::all.end());
    node = std::make_shared<IrohNode>(runtime.executor(), NodeIdentity(options_.secret), alpns,
                                      std::string("127.0.0.1:0"));
    auto executor = runtime.executor();
    contacts = std::make_shared<ContactStore>(executor, root_ / "contacts.json", files, clock);
    queue = std::make_shared<SendQueue>(executor, root_ / "send-queue.json", files);
    auto streams = TransferStreams::of(node);
    if (options_.gatedStreams > 0) {
      gate = std::make_shared<GatedStreams>(streams, options_.gateAfter, options_.gatedStreams);
      streams = gate;
    }
    std::shared_ptr<Clock> pacing;
    if (options_.progressStep.count() > 0)
      pacing = std::make_shared<SteppingClock>(options_.progressStep);
    transport = std::make_shared<StreamTransport>(streams, FilenameSanitizer(), pacing, nullptr,
                                                  runtime.pools());
    engine = std::make_shared<TransferEngine>(executor, transport, node, queue, options_.policy,
                                              contacts, inbox(),
                                              TransferEngineOptions{clock, activity, files});
  }

  ~Device() { stop(); }

  void start() {
    runtime_.blockOn(node->start());
    updateStream_ = engine->updates();
    recording_ =
        asio::co_spawn(runtime_.executor(), record(updateStream_, updates), asio::use_future);
    dispatching_ = asio::co_spawn(runtime_.executor(),
                                  dispatch(node->events(), engine, dispatch_, prompts, presence),
                                  asio::use_future);
  }

  // Ends every wait still open, then the node; the engine's stream is ended
  // for the recorder only.
  void stop() {
    if (stopped_ || !recording_.valid()) return;
    stopped_ = true;
    release();
    auto all = runtime_.blockOn(engine->active());
    for (const auto& t : all) {
      if (!t.status().isFinished()) runtime_.blockOn(engine->cancel(t.id()));
    }
    runtime_.blockOn(node->shutdown());
    dispatching_.wait();
    updateStream_.finish();
    recording_.wait();
  }

  // Returns once the update recorder holds every update of every engine
  // step queued so far: a marker pushed behind them comes out after them.
  void settle() {
    runtime_.blockOn(engine->active());
    const auto marker = ++markers_;
    updateStream_.push(Transfer(TransferOffer{Uuid(), std::to_string(marker), 0, "", std::nullopt},
                                TransferDirection::sending, settleMark, TransferStatus::queued(),
                                {}));
    EXPECT_TRUE(updates->waitForMark(marker));
  }

  // A node that stops while a transfer runs, as when the device goes away.
  void shutDownNode() { runtime_.blockOn(node->shutdown()); }

  const std::string& id() const { return node->nodeId(); }
  std::filesystem::path inbox() const { return root_ / "inbox"; }
  std::filesystem::path outbox() const { return root_ / "outbox"; }

  std::filesystem::path makeFile(const std::string& name, ByteView bytes) {
    auto path = outbox() / name;
    writeBytes(path, bytes);
    return path;
  }

  void pairWith(const Device& other, std::optional<std::int64_t> autoAcceptBytes = std::nullopt) {
    runtime_.blockOn(contacts->upsert(
        Contact(other.id(), other.name_, std::nullopt, clock->wallNow(), autoAcceptBytes)));
  }

  // Opens the control channel and waits until both ends hold it.
  void connectTo(Device& other) {
    auto hints = runtime_.blockOn(other.node->localAddresses());
    runtime_.blockOn(node->dialControl(other.id(), hints));
    // The accepting end sees the stream with its first frame, as it sees
    // the greeting.
    runtime_.blockOn(node->send(ControlMessage::ping(1), other.id()));
    auto up = [](const std::string& peer) {
      return [peer](const std::vector<NodeEvent::Presence>& seen) {
        return !seen.empty() && seen.back().nodeId == peer && seen.back().online;
      };
    };
    EXPECT_TRUE(presence->waitFor(up(other.id())));
    EXPECT_TRUE(other.presence->waitFor(up(id())));
  }

  // Holds back every control message that arrives from now on.
  void hold() {
    std::lock_guard lock(dispatch_->mutex);
    if (dispatch_->held) return;
    dispatch_->held = true;
    dispatch_->opened = Completion<void>();
  }
  void release() {
    std::lock_guard lock(dispatch_->mutex);
    dispatch_->held = false;
    dispatch_->opened.complete();
  }

  // The updates of one transfer, in order.
  std::vector<Transfer> updatesOf(const Uuid& transferId) const {
    std::vector<Transfer> mine;
    for (auto& t : updates->items())
      if (t.id() == transferId) mine.push_back(t);
    return mine;
  }
  // Waits for an update of the transfer that satisfies `match`.
  bool waitForUpdate(const Uuid& transferId, std::function<bool(const Transfer&)> match) const {
    return updates->waitFor([&](const std::vector<Transfer>& all) {
      for (auto& t : all)
        if (t.id() == transferId && match(t)) return true;
      return false;
    });
  }
  bool waitForStatus(const Uuid& transferId, TransferStatus status) const {
    return waitForUpdate(transferId, [status](const Transfer& t) { return t.status() == status; });
  }
  // Waits for the first prompt (incomingTransfer event) beyond `seen` prompts.
  std::optional<NodeEvent::IncomingTransfer> nextPrompt(std::size_t seen = 0) const {
    if (!prompts->waitFor([seen](const auto& all) { return all.size() > seen; })) return {};
    return prompts->items()[seen];
  }
  std::optional<Transfer> record(const Uuid& transferId) {
    for (auto& t : runtime_.blockOn(engine->active()))
      if (t.id() == transferId) return t;
    return std::nullopt;
  }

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
                                      std::shared_ptr<Recorder<Transfer>> into) {
    while (auto t = co_await stream.next()) {
      if (t->peerNodeId() == settleMark) {
        into->mark(std::stoll(t->offer().name));
      } else {
        into->add(std::move(*t));
      }
    }
  }

  // What the control plane does with the node's events, reduced to the
  // engine's part.
  static asio::awaitable<void> dispatch(
      EventStream<NodeEvent> events, std::weak_ptr<TransferEngine> weak,
      std::shared_ptr<DispatchState> state,
      std::shared_ptr<Recorder<NodeEvent::IncomingTransfer>> prompts,
      std::shared_ptr<Recorder<NodeEvent::Presence>> presence) {
    while (auto event = co_await events.next()) {
      std::optional<Completion<void>> wait;
      {
        std::lock_guard lock(state->mutex);
        if (state->held) wait = state->opened;
      }
      if (wait) co_await wait->wait();
      if (auto p = event->as<NodeEvent::Presence>()) presence->add(*p);
      auto control = event->as<NodeEvent::Control>();
      auto engine = weak.lock();
      if (!control || !engine) continue;
      const auto& message = control->message;
      if (auto offer = message.as<ControlMessage::Offer>()) {
        auto handling = engine->handleOffer(offer->offer, control->from);
        auto prompt = co_await std::move(handling);
        if (prompt) prompts->add(*prompt->as<NodeEvent::IncomingTransfer>());
      } else if (auto progress = message.as<ControlMessage::Progress>()) {
        engine->handleProgress(progress->transferId, progress->bytes, control->from);
      } else {
        engine->deliver(message, control->from);
      }
    }
  }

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
  void TearDown() override {
    dropDevices();
    runtime_.stop();
  }

  // For a table of cases: fresh devices in fresh directories.
  void startOver() {
    dropDevices();
    for (auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove_all(entry.path());
  }
  void dropDevices() {
    if (sender_) sender_->stop();
    if (receiver_) receiver_->stop();
    sender_.reset();
    receiver_.reset();
  }

  void make(DeviceOptions senderOptions = {}, DeviceOptions receiverOptions = {},
            bool pairBoth = true, bool connect = true) {
    sender_ = std::make_unique<Device>(runtime_, dir_.path() / "sender", "sender", senderOptions);
    receiver_ =
        std::make_unique<Device>(runtime_, dir_.path() / "receiver", "receiver", receiverOptions);
    sender_->start();
    receiver_->start();
    sender_->pairWith(*receiver_);
    if (pairBoth) receiver_->pairWith(*sender_);
    if (connect) sender_->connectTo(*receiver_);
  }

  std::future<Result<Transfer>> startSend(const std::filesystem::path& file) {
    return launch(runtime_, sender_->engine->send(file, receiver_->id()));
  }
  // The id of the newest record on the sender, once one is offered.
  std::optional<Uuid> offeredId(std::size_t nth = 0) {
    std::optional<Uuid> found;
    sender_->updates->waitFor([&](const std::vector<Transfer>& all) {
      std::size_t seen = 0;
      for (auto& t : all) {
        if (t.status().kind() != TransferStatus::Kind::offered) continue;
        if (seen++ == nth) {
          found = t.id();
          return true;
        }
      }
      return false;
    });
    return found;
  }

  TempDirectory dir_;
  Runtime runtime_{4};
  std::unique_ptr<Device> sender_;
  std::unique_ptr<Device> receiver_;
};

}  // namespace vesk::test
