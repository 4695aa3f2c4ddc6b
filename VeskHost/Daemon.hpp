#pragma once

#include <VeskHost/ControlServer.hpp>
#include <VeskHost/NetworkConfig.hpp>
#include <VeskHost/OfferNotifier.hpp>
#include <VeskHost/ServiceBackend.hpp>
#include <VeskKit/Cancellation.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/VeskService.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vesk::host {

// The DHT node's state (its id and routing table), in the state directory.
inline constexpr const char* dhtStateFile = "dht-state";

struct DaemonSettings {
  std::filesystem::path stateDirectory;
  std::optional<std::filesystem::path> destination;
  std::optional<std::string> label;
  std::optional<std::string> owner;
  // ADDR:PORT for the node's endpoint; absent lets it choose.
  std::optional<std::string> bind;
  // Servers and switches beyond the local network.
  NetworkConfig network;
  // How the node binds its endpoint: the endpoint library's bind when empty
  // (tests hand in one of their own).
  EndpointBinder bindEndpoint;
  // Raise offers that need an answer as desktop notifications, when a
  // session bus is there.
  bool notifications = true;
};

// What `vesk daemon` runs: the service, the control socket over it, and the
// log of presence and transfers (and desktop notifications for offers that
// need an answer).
class Daemon {
 public:
  Daemon(Runtime& runtime, DaemonSettings settings);
  ~Daemon();

  // Builds and starts the service, then serves the control socket. Throws
  // what fails, having undone what it did.
  void start();
  // Stops serving, then shuts the service down. Idempotent.
  void stop();

 private:
  asio::awaitable<void> followTransfers();
  asio::awaitable<void> followEvents();
  asio::awaitable<void> logTransfer(const Transfer& record);
  asio::awaitable<void> logEvent(const NodeEvent& event);

  Runtime& runtime_;
  DaemonSettings settings_;
  std::shared_ptr<VeskService> service_;
  std::shared_ptr<ServiceBackend> backend_;
  std::shared_ptr<ControlServer> server_;
  std::unique_ptr<OfferNotifier> notifier_;
  CancellationSource stopping_;
  Completion<void> transfersFollowed_;
  Completion<void> eventsFollowed_;
  // The last status kind logged for each transfer.
  std::map<Uuid, TransferStatus::Kind> logged_;
  std::set<Uuid> progressLogged_;
  bool started_ = false;
};

}  // namespace vesk::host
