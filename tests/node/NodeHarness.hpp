#pragma once

// What the node tests share: a runtime, a manual clock, nodes that bind on a
// chosen backend (the in-memory network, or real endpoints on loopback), raw
// endpoints that stand in for misbehaving peers, and bounded waits that turn
// a hang into a test failure. What is not a template is compiled once, in
// NodeHarness.cpp, into the test support library.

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

std::string describe(const NodeEvent& event);

}  // namespace vesk::test

namespace vesk {
// Found by argument-dependent lookup, so failures print events readably.
void PrintTo(const NodeEvent& event, std::ostream* out);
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
  std::string name() const override;
  IrohNodeOptions options(std::shared_ptr<Clock> clock) override;
  std::optional<std::string> bindAddr() const override;
  asio::awaitable<std::shared_ptr<peernet::Endpoint>> rawEndpoint(
      asio::any_io_executor, peernet::SecretKey key, std::vector<std::string> alpns) override;
  std::shared_ptr<MemoryEndpoint> endpointOf(const IrohNode& node) const;

 private:
  std::shared_ptr<MemoryNetwork> network_ = MemoryNetwork::make();
};

// Real endpoints of the endpoint library, bound to 127.0.0.1 without local
// discovery: peers are dialled by address.
class LoopbackBackend final : public Backend {
 public:
  std::string name() const override;
  IrohNodeOptions options(std::shared_ptr<Clock> clock) override;
  std::optional<std::string> bindAddr() const override;
  asio::awaitable<std::shared_ptr<peernet::Endpoint>> rawEndpoint(
      asio::any_io_executor executor, peernet::SecretKey key,
      std::vector<std::string> alpns) override;

 private:
  static peernet::EndpointOptions endpointOptions();
};

std::unique_ptr<Backend> makeBackend(const std::string& name);

// Wraps an endpoint so that its close() closes it but does not return until
// the test calls release().
class NeverClosingEndpoint final : public ForwardingEndpoint {
 public:
  using ForwardingEndpoint::ForwardingEndpoint;
  asio::awaitable<void> close() override;
  void release();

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
  explicit NodeHarness(std::unique_ptr<Backend> backend);
  ~NodeHarness();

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
  void runIgnoringFailure(asio::awaitable<void> work);

  template <class T>
  Pending<T> spawn(asio::awaitable<T> work) {
    return Pending<T>(
        asio::co_spawn(runtime_.context(), capture(std::move(work)), asio::use_future));
  }

  std::shared_ptr<IrohNode> makeNode(std::vector<std::string> alpns = allAlpns(),
                                     IrohNodeOptions* override = nullptr, bool start = true);

  static std::vector<std::string> allAlpns();

  // A bare endpoint of the backend, to play a peer that misbehaves.
  std::shared_ptr<peernet::Endpoint> makeRaw(std::vector<std::string> alpns = allAlpns(),
                                             std::optional<peernet::SecretKey> key = {});

  // A bare peer whose node id the test knows.
  struct RawPeer {
    std::shared_ptr<peernet::Endpoint> endpoint;
    std::string id;
  };
  RawPeer makeRawPeer();

  std::vector<std::string> hints(IrohNode& node);
  peernet::NodeAddr addressOf(IrohNode& node);
  std::shared_ptr<peernet::Connection> connectRaw(peernet::Endpoint& raw, IrohNode& node,
                                                  std::string_view alpn);
  NodeEvent nextEvent(IrohNode& node);

  // A control stream from `peer` that opens with ping(`seq`): the node
  // reports the peer online, then the ping.
  struct ControlStream {
    std::shared_ptr<peernet::Connection> connection;
    peernet::BiStream stream;
  };
  ControlStream greet(const RawPeer& peer, IrohNode& node, std::uint32_t seq = 1);

  // Connects `dialer` to `acceptor` and consumes both presence events, so
  // tests start from an installed channel on both sides.
  void connect(IrohNode& dialer, IrohNode& acceptor);

 private:
  std::unique_ptr<Backend> backend_;
  Runtime runtime_{4};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::shared_ptr<IrohNode>> nodes_;
  std::vector<std::shared_ptr<peernet::Endpoint>> raws_;
};

Bytes frame(const ControlMessage& message);
// The big-endian length prefix of a frame of `length` bytes.
Bytes prefix(std::uint32_t length);

}  // namespace vesk::test
