/*
 * Runs one DHT directory node for an endpoint: a coroutine opens it, a timer keeps republishing
 * the current addresses, and each node looked up gets a coroutine of its own. Lookups asked for
 * while the DHT node is still opening wait on a signal that both open and close raise. The flags,
 * the lookup set and the timer have no lock, so all of it has to run on the one strand.
 */
#include <PeerNet/detail/GlobalDiscovery.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace peernet::detail {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxLookups = 64;
}  // namespace

std::shared_ptr<GlobalDiscovery> GlobalDiscovery::start(asio::any_io_executor strand, SecretKey key,
                                                        Settings settings, AddressSource addresses,
                                                        Finished finished) {
  auto g = std::make_shared<GlobalDiscovery>(strand, std::move(settings), std::move(addresses),
                                             std::move(finished));
  // Started here and not in the constructor, because open calls shared_from_this, which needs the
  // shared_ptr to exist already.
  asio::co_spawn(strand, g->open(std::move(key)), asio::detached);
  return g;
}

GlobalDiscovery::GlobalDiscovery(asio::any_io_executor strand, Settings settings,
                                 AddressSource addresses, Finished finished)
    : strand_(strand),
      settings_(std::move(settings)),
      addresses_(std::move(addresses)),
      finished_(std::move(finished)),
      opened_(strand),
      check_(strand) {}

asio::awaitable<void> GlobalDiscovery::open(SecretKey key) {
  auto self = shared_from_this();
  std::shared_ptr<DhtDirectory> dht;
  try {
    auto opening = DhtDirectory::open(strand_, std::move(key), settings_.dht);
    dht = co_await std::move(opening);
  } catch (const std::exception& e) {
    log(LogLevel::warning, std::string("global discovery off: ") + e.what());
  }
  // Cleared on failure too, and before the signal, so that woken lookups stop waiting; without a
  // DHT node they finish with nullopt.
  opening_ = false;
  opened_.notify();
  if (!dht) co_return;
  // A close() during the wait above found no dht_ to close, so the new node is closed here.
  if (closed_) {
    dht->close();
    co_return;
  }
  dht_ = std::move(dht);
  log(LogLevel::info, "global discovery: DHT node on port " + std::to_string(dht_->port()));
  addressesChanged();
  scheduleCheck();
}

void GlobalDiscovery::addressesChanged() {
  if (!dht_ || closed_) return;
  // The directory stores only a record that differs from the last one.
  dht_->publish(recordOf(addresses_(), settings_.includeLoopback));
}

void GlobalDiscovery::scheduleCheck() {
  check_.expires_after(settings_.checkEvery);
  // A strong pointer in the handler would keep this object alive for as long as the checks go on.
  std::weak_ptr<GlobalDiscovery> weak = shared_from_this();
  check_.async_wait([weak](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->addressesChanged();
    self->scheduleCheck();
  });
}

void GlobalDiscovery::lookUp(const NodeId& node) {
  if (closed_ || (!dht_ && !opening_) || lookups_.contains(node)) return;
  // A lookup beyond the limit is dropped without a call to finished_.
  if (lookups_.size() >= kMaxLookups) return;
  lookups_.insert(node);
  asio::co_spawn(strand_, runLookup(node), asio::detached);
}

asio::awaitable<void> GlobalDiscovery::runLookup(NodeId node) {
  auto self = shared_from_this();
  auto deadline = Clock::now() + settings_.lookupWait;
  while (opening_ && !closed_ && Clock::now() < deadline) co_await opened_.wait(deadline);
  std::optional<AddressRecord> record;
  if (auto dht = dht_; dht && !closed_ && Clock::now() < deadline) {
    // The query gets what opening left over: of 10000 ms with 3000 ms spent waiting, 7000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto looking = dht->lookup(node, left);
    record = co_await std::move(looking);
  }
  // Erased before the callback, so that finished_ can ask for the same node again.
  lookups_.erase(node);
  if (!closed_) finished_(node, record);
}

void GlobalDiscovery::close() {
  if (closed_) return;
  closed_ = true;
  check_.cancel();
  // Wakes lookups still waiting for the opening; they see closed_ and end without calling
  // finished_.
  opened_.notify();
  if (dht_) dht_->close();
}

}  // namespace peernet::detail
