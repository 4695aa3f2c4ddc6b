/*
 * Builds the devices that the engine tests run against and takes them down again. After start(),
 * two coroutines serve a device: one moves the engine's updates into a recorder, the other takes
 * the node's events in turn, notes presence and prompts, and hands control messages to the engine.
 * Test threads never touch that flow directly; they block on the runtime or wait on the recorders.
 * A device has to be stopped while its runtime still runs, because stopping blocks on operations
 * there.
 */
#include "engine/EngineHarness.hpp"

namespace vesk::test {

Device::Device(Runtime& runtime, std::filesystem::path root, std::string name,
               DeviceOptions options)
    : runtime_(runtime), root_(std::move(root)), name_(std::move(name)), options_(options) {
  // This makes the root too, but not the inbox: one offers test relies on the inbox being absent
  // until a file arrives.
  std::filesystem::create_directories(root_ / "outbox");
  // Has to come before the node is built, since its identity is made from this secret.
  if (options_.secret.empty()) options_.secret = secureRandomBytes(32);
  std::vector<std::string> alpns(ALPN::all.begin(), ALPN::all.end());
  node = std::make_shared<IrohNode>(runtime.executor(), NodeIdentity(options_.secret), alpns,
                                    std::string("127.0.0.1:0"));
  auto executor = runtime.executor();
  contacts = std::make_shared<ContactStore>(executor, root_ / "contacts.json", files, clock);
  queue = std::make_shared<SendQueue>(executor, root_ / "send-queue.json", files);
  auto streams = TransferStreams::of(node);
  // Without gating, `gate` stays null, so only tests that ask for stalled streams may use it.
  if (options_.gatedStreams > 0) {
    gate = std::make_shared<GatedStreams>(streams, options_.gateAfter, options_.gatedStreams);
    streams = gate;
  }
  std::shared_ptr<Clock> pacing;
  if (options_.progressStep.count() > 0)
    pacing = std::make_shared<SteppingClock>(options_.progressStep);
  transport = std::make_shared<StreamTransport>(streams, FilenameSanitizer(), pacing, nullptr,
                                                runtime.pools());
  engine =
      std::make_shared<TransferEngine>(executor, transport, node, queue, options_.policy, contacts,
                                       inbox(), TransferEngineOptions{clock, activity, files});
}

Device::~Device() { stop(); }

void Device::start() {
  runtime_.blockOn(node->start());
  // The stream is taken before the dispatcher starts, so it is in place when the engine gets its
  // first message.
  updateStream_ = engine->updates();
  recording_ =
      asio::co_spawn(runtime_.executor(), record(updateStream_, updates), asio::use_future);
  dispatching_ = asio::co_spawn(runtime_.executor(),
                                dispatch(node->events(), engine, dispatch_, prompts, presence),
                                asio::use_future);
}

void Device::stop() {
  // dropDevices() and the destructor both end up here, so a second call does nothing, and neither
  // does a call on a device that was never started.
  if (stopped_ || !recording_.valid()) return;
  stopped_ = true;
  // A dispatcher parked by hold() would never reach the end of its events, and the wait for it
  // below would hang.
  release();
  auto all = runtime_.blockOn(engine->active());
  for (const auto& t : all) {
    if (!t.status().isFinished()) runtime_.blockOn(engine->cancel(t.id()));
  }
  runtime_.blockOn(node->shutdown());
  dispatching_.wait();
  // Ended only after the dispatcher is done, so that updates caused by the last messages come
  // before the end of the stream.
  updateStream_.finish();
  recording_.wait();
}

void Device::settle() {
  runtime_.blockOn(engine->active());
  // The recorder's mark starts at 0, so the first marker must be 1 or the wait would hold at once.
  // It travels as the name "1" of a made-up transfer, which record() recognises by its peer, turns
  // back into a number and keeps out of the items.
  const auto marker = ++markers_;
  updateStream_.push(Transfer(TransferOffer{Uuid(), std::to_string(marker), 0, "", std::nullopt},
                              TransferDirection::sending, settleMark, TransferStatus::queued(),
                              {}));
  EXPECT_TRUE(updates->waitForMark(marker));
}

void Device::shutDownNode() { runtime_.blockOn(node->shutdown()); }

std::filesystem::path Device::makeFile(const std::string& name, ByteView bytes) {
  auto path = outbox() / name;
  writeBytes(path, bytes);
  return path;
}

void Device::pairWith(const Device& other, std::optional<std::int64_t> autoAcceptBytes) {
  runtime_.blockOn(contacts->upsert(
      Contact(other.id(), other.name_, std::nullopt, clock->wallNow(), autoAcceptBytes)));
}

void Device::connectTo(Device& other) {
  auto hints = runtime_.blockOn(other.node->localAddresses());
  runtime_.blockOn(node->dialControl(other.id(), hints));
  // The accepting end sees the stream with its first frame, as it sees
  // the greeting.
  runtime_.blockOn(node->send(ControlMessage::ping(1), other.id()));
  // Only the latest presence event counts, so a peer that came online and dropped again does not
  // satisfy the wait.
  auto up = [](const std::string& peer) {
    return [peer](const std::vector<NodeEvent::Presence>& seen) {
      return !seen.empty() && seen.back().nodeId == peer && seen.back().online;
    };
  };
  EXPECT_TRUE(presence->waitFor(up(other.id())));
  EXPECT_TRUE(other.presence->waitFor(up(id())));
}

void Device::hold() {
  std::lock_guard lock(dispatch_->mutex);
  // Replacing `opened` during a hold would strand a dispatcher that already waits on the earlier
  // one. After a release a new one is needed, as the old one is complete and would hold nothing
  // back.
  if (dispatch_->held) return;
  dispatch_->held = true;
  dispatch_->opened = Completion<void>();
}

void Device::release() {
  std::lock_guard lock(dispatch_->mutex);
  dispatch_->held = false;
  dispatch_->opened.complete();
}

std::vector<Transfer> Device::updatesOf(const Uuid& transferId) const {
  std::vector<Transfer> mine;
  for (auto& t : updates->items())
    if (t.id() == transferId) mine.push_back(t);
  return mine;
}

bool Device::waitForUpdate(const Uuid& transferId,
                           std::function<bool(const Transfer&)> match) const {
  // The whole list is searched at each change, so a status that the transfer has already left
  // still matches. `match` runs under the recorder's lock and must not call the recorder again.
  return updates->waitFor([&](const std::vector<Transfer>& all) {
    for (auto& t : all)
      if (t.id() == transferId && match(t)) return true;
    return false;
  });
}

bool Device::waitForStatus(const Uuid& transferId, TransferStatus status) const {
  return waitForUpdate(transferId, [status](const Transfer& t) { return t.status() == status; });
}

std::optional<NodeEvent::IncomingTransfer> Device::nextPrompt(std::size_t seen) const {
  // With `seen` at 1 this waits for two prompts and returns the one at index 1. The index stays
  // valid because a recorder only appends.
  if (!prompts->waitFor([seen](const auto& all) { return all.size() > seen; })) return {};
  return prompts->items()[seen];
}

std::optional<Transfer> Device::record(const Uuid& transferId) {
  // The engine's list also holds finished transfers, so tests can read a final status here.
  for (auto& t : runtime_.blockOn(engine->active()))
    if (t.id() == transferId) return t;
  return std::nullopt;
}

asio::awaitable<void> Device::record(EventStream<Transfer> stream,
                                     std::shared_ptr<Recorder<Transfer>> into) {
  while (auto t = co_await stream.next()) {
    if (t->peerNodeId() == settleMark) {
      into->mark(std::stoll(t->offer().name));
    } else {
      into->add(std::move(*t));
    }
  }
}

asio::awaitable<void> Device::dispatch(
    EventStream<NodeEvent> events, std::weak_ptr<TransferEngine> weak,
    std::shared_ptr<DispatchState> state,
    std::shared_ptr<Recorder<NodeEvent::IncomingTransfer>> prompts,
    std::shared_ptr<Recorder<NodeEvent::Presence>> presence) {
  while (auto event = co_await events.next()) {
    std::optional<Completion<void>> wait;
    {
      // The lock is dropped before the wait below, as release() needs the same mutex to end it.
      std::lock_guard lock(state->mutex);
      if (state->held) wait = state->opened;
    }
    // The hold applies before the event is looked at, so presence is kept back as well:
    // connectTo() on a held device would wait in vain.
    if (wait) co_await wait->wait();
    if (auto p = event->as<NodeEvent::Presence>()) presence->add(*p);
    auto control = event->as<NodeEvent::Control>();
    auto engine = weak.lock();
    if (!control || !engine) continue;
    const auto& message = control->message;
    if (auto offer = message.as<ControlMessage::Offer>()) {
      auto handling = engine->handleOffer(offer->offer, control->from);
      // The next event is not read until the offer is dealt with, which keeps messages in the
      // order they arrived.
      auto prompt = co_await std::move(handling);
      if (prompt) prompts->add(*prompt->as<NodeEvent::IncomingTransfer>());
    } else if (auto progress = message.as<ControlMessage::Progress>()) {
      engine->handleProgress(progress->transferId, progress->bytes, control->from);
    } else {
      engine->deliver(message, control->from);
    }
  }
}

void EnginePair::TearDown() {
  // stop() blocks on the runtime, so the devices go first.
  dropDevices();
  runtime_.stop();
}

void EnginePair::startOver() {
  dropDevices();
  for (auto& entry : std::filesystem::directory_iterator(dir_.path()))
    std::filesystem::remove_all(entry.path());
}

void EnginePair::dropDevices() {
  // Both ends are stopped before either is destroyed. The pointers are null if startOver() has
  // just run or make() was never called.
  if (sender_) sender_->stop();
  if (receiver_) receiver_->stop();
  sender_.reset();
  receiver_.reset();
}

void EnginePair::make(DeviceOptions senderOptions, DeviceOptions receiverOptions, bool pairBoth,
                      bool connect) {
  sender_ = std::make_unique<Device>(runtime_, dir_.path() / "sender", "sender", senderOptions);
  receiver_ =
      std::make_unique<Device>(runtime_, dir_.path() / "receiver", "receiver", receiverOptions);
  sender_->start();
  receiver_->start();
  sender_->pairWith(*receiver_);
  // Without this the sender is a stranger to the receiver, while it can still address the receiver
  // as its own contact.
  if (pairBoth) receiver_->pairWith(*sender_);
  if (connect) sender_->connectTo(*receiver_);
}

std::future<Result<Transfer>> EnginePair::startSend(const std::filesystem::path& file) {
  return launch(runtime_, sender_->engine->send(file, receiver_->id()));
}

std::optional<Uuid> EnginePair::offeredId(std::size_t nth) {
  std::optional<Uuid> found;
  sender_->updates->waitFor([&](const std::vector<Transfer>& all) {
    // Counts "offered" updates from the oldest, starting afresh at each check because the list is
    // searched again from the front. A transfer offered twice counts twice, and a timeout leaves
    // the result empty.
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

}  // namespace vesk::test
