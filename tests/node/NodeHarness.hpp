#pragma once

// What the node tests share: a runtime, a manual clock, nodes that bind on a
// chosen backend (the in-memory network, or real endpoints on loopback), raw
// endpoints that stand in for misbehaving peers, and bounded waits that turn
// a hang into a test failure.

#include <gtest/gtest.h>

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/ALPN.hpp>
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/ManualClock.hpp>
#include <VeskKit/Runtime.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "node/ForwardingEndpoint.hpp"
#include "node/MemoryNetwork.hpp"

namespace vesk::test {

using namespace std::chrono_literals;

inline std::string describe(const NodeEvent& event) {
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
// Found by argument-dependent lookup, so failures print events readably.
inline void PrintTo(const NodeEvent& event, std::ostream* out) { *out << test::describe(event); }
}  // namespace vesk

namespace vesk::test {

// Where nodes and raw peers get their endpoints.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual IrohNodeOptions options(std::shared_ptr<Clock> clock) = 0;
  virtual std::optional<std::string> bindAddr() const = 0;
  virtual asio::awaitable<std::shared_ptr<peernet::Endpoint>> rawEndpoint(
      asio::any_io_executor executor, peernet::SecretKey key, std::vector<std::string> alpns) = 0;
};

class MemoryBackend final : public Backend {
 public:
  std::string name() const override { return "memory"; }
  IrohNodeOptions options(std::shared_ptr<Clock> clock) override {
    IrohNodeOptions options;
    options.clock = std::move(clock);
    options.bind = network_->binder();
    return options;
  }
  std::optional<std::string> bindAddr() const override { return std::nullopt; }
  asio::awaitable<std::shared_ptr<peernet::Endpoint>> rawEndpoint(
      asio::any_io_executor, peernet::SecretKey key, std::vector<std::string> alpns) override {
    co_return network_->bind(std::move(key), std::move(alpns));
  }
  std::shared_ptr<MemoryEndpoint> endpointOf(const IrohNode& node) const {
    return network_->find(*peernet::NodeId::parse(node.nodeId()));
  }

 private:
  std::shared_ptr<MemoryNetwork> network_ = MemoryNetwork::make();
};

// Real endpoints of the endpoint library, bound to 127.0.0.1 without local
// discovery: peers are dialled by address.
class LoopbackBackend final : public Backend {
 public:
  std::string name() const override { return "loopback"; }
  IrohNodeOptions options(std::shared_ptr<Clock> clock) override {
    IrohNodeOptions options;
    options.clock = std::move(clock);
    options.endpoint = endpointOptions();
    return options;
  }
  std::optional<std::string> bindAddr() const override { return "127.0.0.1:0"; }
  asio::awaitable<std::shared_ptr<peernet::Endpoint>> rawEndpoint(
      asio::any_io_executor executor, peernet::SecretKey key,
      std::vector<std::string> alpns) override {
    auto binding = peernet::Endpoint::bind(std::move(executor), std::move(key), std::move(alpns),
                                           *parseSocketAddress("127.0.0.1:0"), endpointOptions());
    co_return co_await std::move(binding);
  }

 private:
  static peernet::EndpointOptions endpointOptions() {
    peernet::EndpointOptions options;
    options.localDiscovery = false;
    options.discoveryWait = 0ms;
    // A dial to nobody fails fast; loopback handshakes take milliseconds.
    options.handshakeTimeout = 2s;
    return options;
  }
};

std::unique_ptr<Backend> makeBackend(const std::string& name);

// Wraps an endpoint so that its close() closes it but does not return until
// the test calls release().
class NeverClosingEndpoint final : public ForwardingEndpoint {
 public:
  using ForwardingEndpoint::ForwardingEndpoint;
  asio::awaitable<void> close() override {
    co_await inner()->close();
    co_await never_.wait();
  }
  void release() { never_.complete(); }

 private:
  Completion<void> never_;
};

// The outcome of work run on the pool, carried as plain values: an error is
// copied on the pool and thrown anew on the test's thread, so no exception
// object is shared between threads (ThreadSanitizer cannot follow the
// reference count of one that is).
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::optional<VeskError> vesk;
  std::optional<peernet::Error> network;
  bool cancelled = false;
  std::optional<std::string> other;

  T take() {
    if (vesk) throw *vesk;
    if (network) throw *network;
    if (cancelled) throw CancellationError();
    if (other) throw std::runtime_error(*other);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> work) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      outcome.value = true;
    } else {
      outcome.value = co_await std::move(work);
    }
  } catch (const VeskError& e) {
    outcome.vesk = e;
  } catch (const peernet::Error& e) {
    outcome.network = e;
  } catch (const CancellationError&) {
    outcome.cancelled = true;
  } catch (const std::exception& e) {
    outcome.other = e.what();
  }
  co_return outcome;
}

// Work started on the pool, awaited from the test's thread.
template <class T>
class Pending {
 public:
  explicit Pending(std::future<Outcome<T>> future) : future_(std::move(future)) {}
  template <class Rep, class Period>
  std::future_status wait_for(std::chrono::duration<Rep, Period> limit) const {
    return future_.wait_for(limit);
  }
  T get() { return future_.get().take(); }

 private:
  std::future<Outcome<T>> future_;
};

class NodeHarness {
 public:
  explicit NodeHarness(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  ~NodeHarness() {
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

  Runtime& runtime() { return runtime_; }
  ManualClock& clock() { return *clock_; }
  Backend& backend() { return *backend_; }

  // Runs `work` on the pool and waits for it, failing after `limit` of real
  // time instead of hanging the suite.
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::milliseconds limit = 10s) {
    auto pending = spawn(std::move(work));
    if (pending.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("timed out waiting for the node");
    }
    return pending.get();
  }

  // Runs work whose failure does not matter: a peer's write or finish that
  // may meet a connection the node has already closed.
  void runIgnoringFailure(asio::awaitable<void> work) {
    try {
      run(std::move(work));
    } catch (const peernet::Error&) {
    }
  }

  template <class T>
  Pending<T> spawn(asio::awaitable<T> work) {
    return Pending<T>(
        asio::co_spawn(runtime_.context(), capture(std::move(work)), asio::use_future));
  }

  std::shared_ptr<IrohNode> makeNode(std::vector<std::string> alpns = allAlpns(),
                                     IrohNodeOptions* override = nullptr, bool start = true) {
    auto key = peernet::SecretKey::generate();
    NodeIdentity identity(ByteView(key.bytes()));
    auto options = override ? *override : backend_->options(clock_);
    auto node = std::make_shared<IrohNode>(runtime_.executor(), std::move(identity),
                                           std::move(alpns), backend_->bindAddr(), options);
    nodes_.push_back(node);
    if (start) run(node->start());
    return node;
  }

  static std::vector<std::string> allAlpns() {
    return {std::string(ALPN::control), std::string(ALPN::blobs)};
  }

  // A bare endpoint of the backend, to play a peer that misbehaves.
  std::shared_ptr<peernet::Endpoint> makeRaw(std::vector<std::string> alpns = allAlpns(),
                                             std::optional<peernet::SecretKey> key = {}) {
    auto endpoint = run(backend_->rawEndpoint(runtime_.executor(),
                                              key ? *key : peernet::SecretKey::generate(), alpns));
    raws_.push_back(endpoint);
    return endpoint;
  }

  // A bare peer whose node id the test knows.
  struct RawPeer {
    std::shared_ptr<peernet::Endpoint> endpoint;
    std::string id;
  };
  RawPeer makeRawPeer() {
    auto key = peernet::SecretKey::generate();
    auto endpoint = makeRaw(allAlpns(), key);
    return {std::move(endpoint), key.publicKey().toString()};
  }

  std::vector<std::string> hints(IrohNode& node) { return run(node.localAddresses()); }

  peernet::NodeAddr addressOf(IrohNode& node) {
    peernet::NodeAddr addr{*peernet::NodeId::parse(node.nodeId()), std::nullopt, {}};
    for (const auto& text : hints(node)) {
      if (auto parsed = parseSocketAddress(text)) addr.directAddresses.push_back(*parsed);
    }
    return addr;
  }

  std::shared_ptr<peernet::Connection> connectRaw(peernet::Endpoint& raw, IrohNode& node,
                                                  std::string_view alpn) {
    return run(raw.connect(addressOf(node), std::string(alpn)));
  }

  NodeEvent nextEvent(IrohNode& node) {
    auto event = run(node.events().next());
    if (!event) throw std::runtime_error("the node's event stream ended");
    return *event;
  }

  // A control stream from `peer` that opens with ping(`seq`): the node
  // reports the peer online, then the ping.
  struct ControlStream {
    std::shared_ptr<peernet::Connection> connection;
    peernet::BiStream stream;
  };
  ControlStream greet(const RawPeer& peer, IrohNode& node, std::uint32_t seq = 1);

  // Connects `dialer` to `acceptor` and consumes both presence events, so
  // tests start from an installed channel on both sides.
  void connect(IrohNode& dialer, IrohNode& acceptor) {
    run(dialer.dialControl(acceptor.nodeId(), hints(acceptor)));
    EXPECT_EQ(nextEvent(dialer), NodeEvent::presence(acceptor.nodeId(), true, PathKind::direct));
    // The acceptor sees the stream once something travels on it.
    run(dialer.send(ControlMessage::ping(0), acceptor.nodeId()));
    EXPECT_EQ(nextEvent(acceptor), NodeEvent::presence(dialer.nodeId(), true, PathKind::direct));
    EXPECT_EQ(nextEvent(acceptor), NodeEvent::control(ControlMessage::ping(0), dialer.nodeId()));
  }

 private:
  std::unique_ptr<Backend> backend_;
  Runtime runtime_{4};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::shared_ptr<IrohNode>> nodes_;
  std::vector<std::shared_ptr<peernet::Endpoint>> raws_;
};

inline Bytes frame(const ControlMessage& message) { return FrameCodec().encode(message); }

inline NodeHarness::ControlStream NodeHarness::greet(const RawPeer& peer, IrohNode& node,
                                                     std::uint32_t seq) {
  auto connection = connectRaw(*peer.endpoint, node, ALPN::control);
  auto stream = run(connection->openBi());
  run(stream.send->writeAll(frame(ControlMessage::ping(seq))));
  EXPECT_EQ(nextEvent(node), NodeEvent::presence(peer.id, true, PathKind::direct));
  EXPECT_EQ(nextEvent(node), NodeEvent::control(ControlMessage::ping(seq), peer.id));
  return {std::move(connection), std::move(stream)};
}

inline Bytes prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace vesk::test
