#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/Keys.hpp>
#include <PeerNet/detail/AddressRecord.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peernet::detail {

// Where nodes are found by id beyond the local network: each node's address
// record, signed with its own key, as a mutable item on the Mainline DHT.
// A DHT node of its own (its own UDP port and thread) that carries nothing
// else: no torrents, no local peer discovery, no port mapping. Runs on the
// endpoint's strand; every member, open() too, is called there.
class DhtDirectory {
 public:
  struct Options {
    // The address to listen on (empty: every IPv4 and IPv6 address) and
    // its UDP port (0: any).
    std::string listenAddress;
    std::uint16_t port = 0;
    // "host:port" or "[ipv6]:port". Empty: none, the node only answers.
    std::vector<std::string> bootstrap;
    // Where the routing table is kept across restarts (empty: nowhere).
    std::string statePath;
    std::chrono::minutes republishEvery{30};
    // A lookup still running (nodes that do not answer keep it open) is
    // shared by the lookups of the same node for this long; one after that
    // asks the DHT again, for a record the node may have published since
    // (its new addresses, after a restart).
    std::chrono::milliseconds askAgainAfter{5'000};
    LogHook log;
    // After each store of our current record: its sequence number and how
    // many DHT nodes took it (0: none did; it is tried again later).
    std::function<void(std::int64_t seq, int nodes)> stored;
  };

  // Fails with std::runtime_error when the key cannot sign DHT items or the
  // port cannot be bound.
  static asio::awaitable<std::shared_ptr<DhtDirectory>> open(asio::any_io_executor strand,
                                                             SecretKey key, Options options);
  virtual ~DhtDirectory() = default;

  // The UDP port the DHT node listens on.
  virtual std::uint16_t port() const = 0;

  // Publishes `record` now if it differs from the last one, then every
  // republishEvery.
  virtual void publish(AddressRecord record) = 0;

  // The newest record the DHT holds for `node`, checked to be signed by it;
  // nullopt if none arrives by the timeout. Once one is in, the lookup
  // waits at most half a second more for a newer one. Never older than one seen
  // before for the same node. Only hints: a connection still proves the key.
  virtual asio::awaitable<std::optional<AddressRecord>> lookup(
      NodeId node, std::chrono::milliseconds timeout) = 0;

  // Keeps the routing table (when statePath is set) and stops the node.
  virtual void close() = 0;
};

// Mapped and reflexive addresses first (the ones a distant peer can use),
// then the interfaces', each once; link-local IPv6 addresses (useless
// without their interface) and loopback ones (unless `includeLoopback`) are
// left out; the counts are capped.
AddressRecord recordOf(const std::vector<LocalAddress>& addresses, bool includeLoopback);

// Settings that suit only a DHT of our own (loopback, a test network, a
// private deployment): several nodes per subnet, no rate limits per address.
// Chosen when the node listens on a non-global address or every bootstrap
// node is given as one.
bool isPrivateDht(const std::vector<std::string>& bootstrap);

}  // namespace peernet::detail
