#pragma once

// The one object a host creates to run the framework.
//   VeskService service(executor, VeskConfiguration::app(), identityStore?, options?);
//   co_await service.start();      // reloads state, binds, runs the control plane
//   service.control()->events();   // presence, prompts, pairings, errors
//   service.transfers()->updates(); // every new state of every transfer
//   co_await service.shutdown();   // never fails; the service is then spent
// Accessors: configuration(), identity(), nodeId(), node(), contacts(),
// presence(), transfers(), sendQueue(), control().

#include <VeskKit/Clock.hpp>
#include <VeskKit/ContactStore.hpp>
#include <VeskKit/ControlPlane.hpp>
#include <VeskKit/IdentityStore.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/PresenceMonitor.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <VeskKit/TransferPools.hpp>
#include <VeskKit/VeskConfiguration.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace vesk {

// What a host may set beyond the configuration; the defaults are what an
// application uses.
struct VeskServiceOptions {
  // Socket address text ("ip:port", "[ipv6]:port") the node binds; absent
  // lets the endpoint choose.
  std::optional<std::string> bindAddr;
  // The node's clock, endpoint options and binder.
  IrohNodeOptions node;
  // The engine's clock, activity and file manager.
  TransferEngineOptions transfers;
  // The control plane's clock; the system clock when null.
  std::shared_ptr<Clock> controlClock;
  // Where the stores' durable writes and the stream transport's hashing and
  // file I/O run: normally the runtime's (Runtime::pools()), so that they
  // are joined when it stops; when null each component makes its own.
  std::shared_ptr<TransferPools> pools;
};

// Builds the identity and every component from one configuration, wires them
// together and starts and stops them. Its fields never change after
// construction, so reading them from any thread is safe; start() and
// shutdown() must not run at the same time.
//
// Lifecycle: constructed → started → shut down. start() again on a started
// service reloads the contacts and the send queue and restores queued sends
// not yet known. A shut-down service is not started again (its node refuses
// to bind); make a new one. Shut a started service down before destroying
// it: its jobs keep its components alive until then.
class VeskService {
 public:
  // Keeps a copy of `configuration`; loads the identity from
  // `identityStore`, or from FileIdentityStore(stateDirectory) when null,
  // creating and saving one if none is stored; then creates the node, the
  // contact store, the presence monitor, the send queue, the transport (with
  // configuration.makeTransport; the stream transport when it is empty), the
  // transfer engine and the control plane.
  // Touches no network and reads no file but the key. An identity failure is
  // raised and nothing else is created.
  VeskService(asio::any_io_executor executor, VeskConfiguration configuration,
              std::shared_ptr<IdentityStore> identityStore = nullptr,
              VeskServiceOptions options = {});

  VeskService(const VeskService&) = delete;
  VeskService& operator=(const VeskService&) = delete;

  // In order, stopping at the first failure: load the contacts file, load
  // the send-queue file (read and decoding errors passed on unchanged),
  // create the destination directory (the operating system's error), start
  // the node (transport("bind failed: ...")), run the control plane, restore
  // queued sends. A failed start() may be called again.
  asio::awaitable<void> start();

  // Stops the control plane (its event stream ends), then shuts the node
  // down. Writes nothing. Never fails.
  asio::awaitable<void> shutdown();

  const VeskConfiguration& configuration() const { return configuration_; }
  const NodeIdentity& identity() const { return identity_; }
  const std::string& nodeId() const { return identity_.nodeId(); }
  const std::shared_ptr<IrohNode>& node() const { return node_; }
  const std::shared_ptr<ContactStore>& contacts() const { return contacts_; }
  const std::shared_ptr<PresenceMonitor>& presence() const { return presence_; }
  const std::shared_ptr<TransferEngine>& transfers() const { return transfers_; }
  const std::shared_ptr<SendQueue>& sendQueue() const { return sendQueue_; }
  const std::shared_ptr<ControlPlane>& control() const { return control_; }

 private:
  const VeskConfiguration configuration_;
  const NodeIdentity identity_;
  const std::shared_ptr<IrohNode> node_;
  const std::shared_ptr<ContactStore> contacts_;
  const std::shared_ptr<PresenceMonitor> presence_;
  // In the order of construction: the engine needs the queue.
  const std::shared_ptr<SendQueue> sendQueue_;
  const std::shared_ptr<TransferEngine> transfers_;
  const std::shared_ptr<ControlPlane> control_;
};

}  // namespace vesk
