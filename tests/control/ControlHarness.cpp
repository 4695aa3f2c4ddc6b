/*
 * Builds the devices and bare nodes of the control-plane tests, moves them through manual time and
 * takes them down again. device() wires one set of components over the shared runtime and clock_
 * and keeps it in devices_, the list that advance() and the destructor walk. Work on the
 * components goes through run(), which blocks the test thread until the coroutine ends or its
 * limit passes. Reading an event consumes it, so a test must take events in the order in which
 * they come; nextMessage() and connectBare() build on that.
 */
#include "control/ControlHarness.hpp"

#include <VeskKit/FileManager.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/ReceivePolicy.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <thread>

namespace vesk::test {

ControlHarness::ControlHarness(const std::string& backend) : backend_(makeBackend(backend)) {}

ControlHarness::~ControlHarness() {
  // stop() takes effect on the control plane's strand; a call queued after
  // it returns once it has, so no job outlives the runtime.
  for (auto& device : devices_) device.control->stop();
  for (auto& device : devices_) {
    // Destructors are noexcept by default, so an exception leaving this one would end the whole
    // test process. Catching per device also lets the others still be waited for when one times
    // out.
    try {
      run(device.control->livenessState(), 5s);
    } catch (...) {
    }
  }
  for (auto& device : devices_) {
    try {
      run(device.node->shutdown(), 5s);
    } catch (...) {
    }
  }
  for (auto& node : bare_) {
    try {
      run(node->shutdown(), 5s);
    } catch (...) {
    }
  }
  // The runtime goes last because the waits and shutdowns above run on it.
  runtime_.stop();
}

// Draws random keys until the text form of the id falls on the wanted side. Both comparisons are
// strict, so an id equal to `than` fits neither side. The loop has no limit: `than` must leave
// room on that side, and the less room there is, the more draws it takes.
peernet::SecretKey ControlHarness::orderedKey(Sorts sorts, const std::string& than) {
  for (;;) {
    auto key = peernet::SecretKey::generate();
    auto id = key.publicKey().toString();
    if (sorts == Sorts::anywhere || (sorts == Sorts::before && id < than) ||
        (sorts == Sorts::after && id > than)) {
      return key;
    }
  }
}

// Only the id is kept. The secret key is dropped here, so the harness starts no node with it.
std::string ControlHarness::unreachableId(Sorts sorts, const std::string& than) {
  return orderedKey(sorts, than).publicKey().toString();
}

Device& ControlHarness::device(DeviceOptions options) {
  auto executor = runtime_.executor();
  auto key = orderedKey(options.sorts, options.than);
  NodeIdentity identity(ByteView(key.bytes()));
  auto node = std::make_shared<IrohNode>(executor, std::move(identity), NodeHarness::allAlpns(),
                                         backend_->bindAddr(), backend_->options(clock_));
  run(node->start());

  // devices_ only grows, so its size gives each device a directory of its own: device0, then
  // device1.
  auto home = dir_.path() / ("device" + std::to_string(devices_.size()));
  auto files = std::make_shared<LocalFileManager>();
  Device device;
  device.id = node->nodeId();
  device.node = node;
  device.downloads = home / "Downloads";
  device.contacts = std::make_shared<ContactStore>(executor, home / "contacts.json", files, clock_);
  // No jitter: delays are exactly 1, 2, 4, ... seconds.
  device.presence = std::make_shared<PresenceMonitor>(executor, [] { return 0.0; });
  device.queue = std::make_shared<SendQueue>(executor, home / "send-queue.json", files);
  TransferEngineOptions engineOptions;
  engineOptions.clock = clock_;
  engineOptions.systemActivity = std::make_shared<CountingSystemActivity>();
  device.engine = std::make_shared<TransferEngine>(
      executor, std::make_shared<StreamTransport>(node, FilenameSanitizer()), node, device.queue,
      ReceivePolicy::standard(), device.contacts, device.downloads, engineOptions);
  // The control plane shares these components with the Device record, so a test sees its effects
  // by asking device.contacts, device.presence or device.node directly.
  device.control = std::make_shared<ControlPlane>(executor, node, device.contacts, device.presence,
                                                  device.engine, options.label, options.owner,
                                                  options.liveness, clock_);
  if (options.run) device.control->run();
  // A deque keeps references to its elements valid when it grows at the end, so the Device&
  // returned for one device survives the creation of the next. A vector would not guarantee this.
  devices_.push_back(std::move(device));
  return devices_.back();
}

std::shared_ptr<IrohNode> ControlHarness::bareNode(Sorts sorts, const std::string& than) {
  auto key = orderedKey(sorts, than);
  NodeIdentity identity(ByteView(key.bytes()));
  auto node =
      std::make_shared<IrohNode>(runtime_.executor(), std::move(identity), NodeHarness::allAlpns(),
                                 backend_->bindAddr(), backend_->options(clock_));
  run(node->start());
  bare_.push_back(node);
  return node;
}

NodeEvent ControlHarness::nextEvent(ControlPlane& control) {
  auto event = run(control.events().next());
  if (!event) throw std::runtime_error("the control plane's event stream ended");
  return *event;
}

NodeEvent ControlHarness::nextEvent(IrohNode& node) {
  auto event = run(node.events().next());
  if (!event) throw std::runtime_error("the node's event stream ended");
  return *event;
}

// ADD_FAILURE records what came instead but does not stop the test, and there is no message to
// return, so the throw ends it. The unexpected event has been consumed by then.
ControlMessage ControlHarness::nextMessage(IrohNode& node, const std::string& from) {
  auto event = nextEvent(node);
  auto control = event.as<NodeEvent::Control>();
  if (!control || control->from != from) {
    ADD_FAILURE() << "expected a message from " << from.substr(0, 12) << ", got "
                  << describe(event);
    throw std::runtime_error("unexpected event");
  }
  return control->message;
}

void ControlHarness::storeContact(Device& of, const std::string& nodeId, std::string label,
                                  std::optional<std::string> owner) {
  run(of.contacts->upsert(
      Contact(nodeId, std::move(label), std::move(owner), clock_->wallNow(), std::nullopt)));
}

void ControlHarness::storeAsContacts(Device& a, Device& b) {
  storeContact(a, b.id, "Contact of A");
  storeContact(b, a.id, "Contact of B");
}

// The steps follow the order of the events: the dial gives the bare node its presence event, and
// the hello gives the device its own. Both streams must hold no older unread events, or the
// comparisons see those instead.
void ControlHarness::connectBare(IrohNode& bare, Device& device, const std::string& label) {
  run(bare.dialControl(device.id, hints(*device.node)));
  EXPECT_EQ(nextEvent(bare), NodeEvent::presence(device.id, true, PathKind::direct));
  run(bare.send(ControlMessage::hello(label, std::nullopt), device.id));
  EXPECT_EQ(nextEvent(*device.control), NodeEvent::presence(bare.nodeId(), true, PathKind::direct));
  // The device greets back on its first hello.
  EXPECT_TRUE(nextMessage(bare, device.id).is<ControlMessage::Hello>());
}

// Moves in single seconds so that the supervisors get a pass at each one: tick(1, 20) makes twenty
// passes, while advance(20s, 1) makes one jump.
void ControlHarness::tick(std::size_t sleepers, int count) {
  for (int i = 0; i < count; ++i) advance(1s, sleepers);
}

void ControlHarness::advance(Duration by, std::size_t sleepers) {
  // Dials read the clock when they end: time moves only once they have.
  if (!clock_->waitForSleepers(sleepers)) throw std::runtime_error("supervisors not asleep");
  for (auto& device : devices_) settledDials(device);
  clock_->advance(by);
  // Sleeping again shows that the passes are over, but dials they started may still be running, so
  // these are waited for separately afterwards.
  if (!clock_->waitForSleepers(sleepers)) {
    throw std::runtime_error("supervisors did not finish their pass");
  }
  for (auto& device : devices_) settledDials(device);
}

// Returns the same snapshot in which no dial was found, not a later one that could already differ.
ControlPlane::LivenessState ControlHarness::settledDials(Device& device) {
  ControlPlane::LivenessState now;
  waitUntil([&] {
    now = state(device);
    return now.dialing.empty();
  });
  return now;
}

// The limit is in real time, since the manual clock stands still while this waits. It is checked
// only between calls, so a call of `holds` that blocks can overrun it.
void ControlHarness::waitUntil(const std::function<bool()>& holds) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never came true");
    std::this_thread::yield();
  }
}

}  // namespace vesk::test
