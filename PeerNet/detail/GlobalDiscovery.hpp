#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/DhtDirectory.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

namespace peernet::detail {

// The endpoint's part in the DHT directory: keeps our record there up to
// date with our addresses, and looks nodes up for dials. Runs on the
// endpoint's strand; every member is called there.
class GlobalDiscovery : public std::enable_shared_from_this<GlobalDiscovery> {
 public:
  using AddressSource = std::function<std::vector<LocalAddress>()>;
  // A lookup ended: the node's record, or nullopt.
  using Finished = std::function<void(const NodeId&, const std::optional<AddressRecord>&)>;

  struct Settings {
    DhtDirectory::Options dht;
    bool includeLoopback = false;  // publish loopback addresses (bound to loopback)
    // Our addresses are compared with the record this often: interfaces
    // come and go without telling.
    std::chrono::milliseconds checkEvery{10'000};
    // How long a dial waits for a lookup, the DHT's own start included.
    std::chrono::milliseconds lookupWait{10'000};
  };

  // Opens the DHT node in the background; failing to, it logs why and
  // looks nothing up.
  static std::shared_ptr<GlobalDiscovery> start(asio::any_io_executor strand, SecretKey key,
                                                Settings settings, AddressSource addresses,
                                                Finished finished);

  GlobalDiscovery(asio::any_io_executor strand, Settings settings, AddressSource addresses,
                  Finished finished);

  // Publishes our record at once if it changed.
  void addressesChanged();
  // Starts a lookup of `node` unless one is under way.
  void lookUp(const NodeId& node);
  bool lookingUp(const NodeId& node) const { return lookups_.contains(node); }
  std::chrono::milliseconds lookupWait() const { return settings_.lookupWait; }
  // Stops the DHT node; lookups under way end with nothing.
  void close();

 private:
  asio::awaitable<void> open(SecretKey key);
  asio::awaitable<void> runLookup(NodeId node);
  void scheduleCheck();
  void log(LogLevel level, const std::string& message) const {
    if (settings_.dht.log) settings_.dht.log(level, message);
  }

  asio::any_io_executor strand_;
  Settings settings_;
  AddressSource addresses_;
  Finished finished_;
  std::shared_ptr<DhtDirectory> dht_;
  bool opening_ = true;
  bool closed_ = false;
  Signal opened_;
  std::unordered_set<NodeId> lookups_;
  asio::steady_timer check_;
};

}  // namespace peernet::detail
