/*
 * Drives nodes and raw endpoints from the test's thread: coroutine work is run on the harness's
 * pool and waited for under a limit of real time, while the nodes' timers follow a manual clock. A
 * backend decides where endpoints come from, and both of its paths, node options and raw
 * endpoints, lead to the same kind of network so that the two sides can reach each other. The
 * harness keeps a share of what it creates and closes it in its destructor. Presence and control
 * events are taken from a node's stream in order, so the helpers that set up a connection also
 * consume the events it causes.
 */
#include "node/NodeHarness.hpp"

namespace vesk::test {

// The visitor has one overload for each kind of payload, so a kind added to the variant without
// one here stops the build. Ids are cut to 12 characters, except in a paired event, which shows
// the whole id.
std::string describe(const NodeEvent& event) {
  struct Visitor {
    std::string operator()(const NodeEvent::Presence& p) const {
      return "presence(" + p.nodeId.substr(0, 12) + ", online: " + (p.online ? "true" : "false") +
             ", path: " + std::string(rawValue(p.path)) + ")";
    }
    std::string operator()(const NodeEvent::Control& c) const {
      return "control(" + c.message.toJson().dump() + ", from: " + c.from.substr(0, 12) + ")";
    }
    std::string operator()(const NodeEvent::IncomingTransfer&) const { return "incomingTransfer"; }
    std::string operator()(const NodeEvent::Paired& p) const { return "paired(" + p.nodeId + ")"; }
    std::string operator()(const NodeEvent::Error& e) const {
      return "error(" + e.error.description() + ")";
    }
  };
  return std::visit(Visitor{}, event.payload());
}

}  // namespace vesk::test

namespace vesk {
void PrintTo(const NodeEvent& event, std::ostream* out) { *out << test::describe(event); }
}  // namespace vesk

namespace vesk::test {

std::string MemoryBackend::name() const { return "memory"; }

IrohNodeOptions MemoryBackend::options(std::shared_ptr<Clock> clock) {
  IrohNodeOptions options;
  options.clock = std::move(clock);
  // The binder comes from the same network_ that rawEndpoint() binds on and endpointOf() searches,
  // so nodes and raw peers of one backend object meet. Two MemoryBackend objects have separate
  // networks.
  options.bind = network_->binder();
  return options;
}

std::optional<std::string> MemoryBackend::bindAddr() const { return std::nullopt; }

asio::awaitable<std::shared_ptr<peernet::Endpoint>> MemoryBackend::rawEndpoint(
    asio::any_io_executor, peernet::SecretKey key, std::vector<std::string> alpns) {
  co_return network_->bind(std::move(key), std::move(alpns));
}

std::shared_ptr<MemoryEndpoint> MemoryBackend::endpointOf(const IrohNode& node) const {
  // The lookup goes by the node's public id, so it finds what was bound under that node's key.
  return network_->find(*peernet::NodeId::parse(node.nodeId()));
}

std::string LoopbackBackend::name() const { return "loopback"; }

IrohNodeOptions LoopbackBackend::options(std::shared_ptr<Clock> clock) {
  IrohNodeOptions options;
  options.clock = std::move(clock);
  options.endpoint = endpointOptions();
  return options;
}

// Port 0 lets the system pick a free port, so nodes and tests running side by side do not collide.
// The real port has to be asked for afterwards, as hints() does.
std::optional<std::string> LoopbackBackend::bindAddr() const { return "127.0.0.1:0"; }

asio::awaitable<std::shared_ptr<peernet::Endpoint>> LoopbackBackend::rawEndpoint(
    asio::any_io_executor executor, peernet::SecretKey key, std::vector<std::string> alpns) {
  auto binding = peernet::Endpoint::bind(std::move(executor), std::move(key), std::move(alpns),
                                         *parseSocketAddress("127.0.0.1:0"), endpointOptions());
  co_return co_await std::move(binding);
}

// Used for nodes and for raw endpoints alike, so both ends of a loopback test run with the same
// timeouts.
peernet::EndpointOptions LoopbackBackend::endpointOptions() {
  peernet::EndpointOptions options;
  options.localDiscovery = false;
  options.discoveryWait = 0ms;
  // A dial to nobody fails fast; loopback handshakes take milliseconds.
  options.handshakeTimeout = 2s;
  return options;
}

std::unique_ptr<Backend> makeBackend(const std::string& name) {
  if (name == "memory") return std::make_unique<MemoryBackend>();
  if (name == "loopback") return std::make_unique<LoopbackBackend>();
  throw std::invalid_argument("no backend " + name);
}

asio::awaitable<void> NeverClosingEndpoint::close() {
  // The real close completes first, so the wrapped endpoint is down while the caller is still held
  // on never_.
  co_await inner()->close();
  co_await never_.wait();
}

void NeverClosingEndpoint::release() { never_.complete(); }

NodeHarness::NodeHarness(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

// The order matters: run() needs a working pool, so nodes and raw endpoints are closed before the
// runtime stops. Each close gets 5 s of real time, and its failure or timeout is swallowed,
// because an exception leaving a destructor would end the whole test program. A node that a test
// has already shut down is shut down again here.
NodeHarness::~NodeHarness() {
  for (auto& node : nodes_) {
    try {
      run(node->shutdown(), 5s);
    } catch (...) {
    }
  }
  for (auto& endpoint : raws_) {
    try {
      run(endpoint->close(), 5s);
    } catch (...) {
    }
  }
  runtime_.stop();
}

void NodeHarness::runIgnoringFailure(asio::awaitable<void> work) {
  try {
    // Only network errors are dropped. A timeout in run() is a std::runtime_error and still fails
    // the test.
    run(std::move(work));
  } catch (const peernet::Error&) {
  }
}

std::shared_ptr<IrohNode> NodeHarness::makeNode(std::vector<std::string> alpns,
                                                IrohNodeOptions* override, bool start) {
  auto key = peernet::SecretKey::generate();
  NodeIdentity identity(ByteView(key.bytes()));
  // An override replaces the backend's options as a whole, so it must bring its own clock if the
  // node is to follow the harness's one. It is copied here.
  auto options = override ? *override : backend_->options(clock_);
  auto node = std::make_shared<IrohNode>(runtime_.executor(), std::move(identity), std::move(alpns),
                                         backend_->bindAddr(), options);
  // Recorded before start(), so the destructor also shuts down a node whose start throws or that
  // was never started.
  nodes_.push_back(node);
  if (start) run(node->start());
  return node;
}

std::vector<std::string> NodeHarness::allAlpns() {
  return {std::string(ALPN::control), std::string(ALPN::blobs)};
}

std::shared_ptr<peernet::Endpoint> NodeHarness::makeRaw(std::vector<std::string> alpns,
                                                        std::optional<peernet::SecretKey> key) {
  auto endpoint = run(backend_->rawEndpoint(runtime_.executor(),
                                            key ? *key : peernet::SecretKey::generate(), alpns));
  raws_.push_back(endpoint);
  return endpoint;
}

NodeHarness::RawPeer NodeHarness::makeRawPeer() {
  auto key = peernet::SecretKey::generate();
  // The key is passed as a copy, because the id is derived from it afterwards.
  auto endpoint = makeRaw(allAlpns(), key);
  return {std::move(endpoint), key.publicKey().toString()};
}

std::vector<std::string> NodeHarness::hints(IrohNode& node) { return run(node.localAddresses()); }

peernet::NodeAddr NodeHarness::addressOf(IrohNode& node) {
  peernet::NodeAddr addr{*peernet::NodeId::parse(node.nodeId()), std::nullopt, {}};
  for (const auto& text : hints(node)) {
    // Hints that are not plain socket addresses are left out.
    if (auto parsed = parseSocketAddress(text)) addr.directAddresses.push_back(*parsed);
  }
  return addr;
}

std::shared_ptr<peernet::Connection> NodeHarness::connectRaw(peernet::Endpoint& raw, IrohNode& node,
                                                             std::string_view alpn) {
  return run(raw.connect(addressOf(node), std::string(alpn)));
}

NodeEvent NodeHarness::nextEvent(IrohNode& node) {
  // If no event comes, run() throws after its default 10 s. Each call consumes one event, so a
  // test has to account for them in order.
  auto event = run(node.events().next());
  if (!event) throw std::runtime_error("the node's event stream ended");
  return *event;
}

NodeHarness::ControlStream NodeHarness::greet(const RawPeer& peer, IrohNode& node,
                                              std::uint32_t seq) {
  auto connection = connectRaw(*peer.endpoint, node, ALPN::control);
  auto stream = run(connection->openBi());
  // The ping is what makes the new stream visible to the node. Both resulting events are consumed,
  // so the next nextEvent() returns something the test itself caused.
  run(stream.send->writeAll(frame(ControlMessage::ping(seq))));
  EXPECT_EQ(nextEvent(node), NodeEvent::presence(peer.id, true, PathKind::direct));
  EXPECT_EQ(nextEvent(node), NodeEvent::control(ControlMessage::ping(seq), peer.id));
  return {std::move(connection), std::move(stream)};
}

void NodeHarness::connect(IrohNode& dialer, IrohNode& acceptor) {
  run(dialer.dialControl(acceptor.nodeId(), hints(acceptor)));
  EXPECT_EQ(nextEvent(dialer), NodeEvent::presence(acceptor.nodeId(), true, PathKind::direct));
  // The acceptor sees the stream once something travels on it.
  run(dialer.send(ControlMessage::ping(0), acceptor.nodeId()));
  EXPECT_EQ(nextEvent(acceptor), NodeEvent::presence(dialer.nodeId(), true, PathKind::direct));
  // The ping is consumed as well, which leaves both event streams empty of the setup.
  EXPECT_EQ(nextEvent(acceptor), NodeEvent::control(ControlMessage::ping(0), dialer.nodeId()));
}

Bytes frame(const ControlMessage& message) { return FrameCodec().encode(message); }

// The casts keep the low 8 bits of each shift: a length of 258 gives 0, 0, 1, 2.
Bytes prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace vesk::test
