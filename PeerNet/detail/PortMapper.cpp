/*
 * Gets a port mapping from the router and keeps it alive from a thread of its own. The thread
 * sleeps on the clock between steps: it takes the first protocol that gives a plausible mapping,
 * renews at half the lease, retries after a failure, and starts over when the lease has run out.
 * The changed_ callback is called on that thread, outside the strand of whoever made the object.
 * Stopping interrupts the sleep, and a mapping still held is then removed before the thread ends.
 */
#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/PortMapper.hpp>
#include <algorithm>

namespace peernet::detail {

namespace {

// A lease shorter than this leaves no time to renew it across a slow
// router's retries.
constexpr std::chrono::seconds kShortestLease{30};

bool isPrivate(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && (b[1] & 0xc0) == 64) ||  // shared address space (carrier NAT)
         (b[0] == 169 && b[1] == 254) || b[0] == 0 || b[0] >= 240;
}

std::string mappingText(const PortMapping& m) {
  return addressText(m.external) + " via " + m.router;
}

}  // namespace

// The thread may use the other members at once, so thread_ has to be declared after them: members
// are initialized in order of declaration.
PortMapper::PortMapper(std::vector<std::unique_ptr<PortMappingProtocol>> protocols,
                       std::uint16_t internalPort, OwnAddresses ownAddresses, Changed changed,
                       LogHook log, std::shared_ptr<PortMapperClock> clock, Options options,
                       std::function<void()> finished)
    : protocols_(std::move(protocols)),
      internalPort_(internalPort),
      ownAddresses_(std::move(ownAddresses)),
      changed_(std::move(changed)),
      log_(std::move(log)),
      finished_(std::move(finished)),
      clock_(std::move(clock)),
      options_(options),
      thread_([this] {
        run();
        // Called on the mapper's thread, also when run gave up early. It must not destroy this
        // object, since the thread would then join itself.
        if (finished_) finished_();
      }) {}

// Blocks until a protocol call under way has returned and the mapping held has been removed.
PortMapper::~PortMapper() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PortMapper::stop() {
  // Set before the interrupt, so that the thread finds it set when it wakes.
  stopping_ = true;
  clock_->interrupt();
}

// Returns the reason to turn the mapping down, or an empty string if it can be used.
std::string PortMapper::implausible(const PortMapping& m,
                                    const std::vector<asio::ip::address>& own) {
  auto address = normalize(m.external).address();
  if (m.external.port() == 0) return "it mapped port 0";
  if (address.is_unspecified()) return "it gave no public address";
  if (address.is_loopback() || address.is_multicast()) return "its public address is not one";
  for (const auto& a : own)
    if (normalize({a, 0}).address() == address)
      return "it claims our own address " + address.to_string() + " as its public one";
  if (address.is_v4() && isPrivate(address.to_v4()))
    return "its public address " + address.to_string() + " is private: it is behind another NAT";
  if (address.is_v6() &&
      (address.to_v6().is_link_local() || (address.to_v6().to_bytes()[0] & 0xfe) == 0xfc))
    return "its public address " + address.to_string() + " is private";
  // A lifetime of 0 means no lease and passes; 20 s is turned down, 30 s is accepted.
  if (m.lifetime != std::chrono::seconds(0) && m.lifetime < kShortestLease)
    return "its lease of " + std::to_string(m.lifetime.count()) + " s is too short";
  return {};
}

// Serves first requests and renewals alike. An unusable answer throws the same exception as a
// failed request, so callers have one failure path.
PortMapping PortMapper::ask(PortMappingProtocol& protocol, std::uint16_t externalPort) {
  auto mapping = protocol.map(internalPort_, externalPort, options_.lifetime);
  auto why =
      implausible(mapping, ownAddresses_ ? ownAddresses_() : std::vector<asio::ip::address>{});
  if (!why.empty()) {
    // It may have made the mapping all the same: no use leaving it open.
    protocol.unmap(mapping, internalPort_);
    throw PortMappingError("the router's answer is no use: " + why);
  }
  // We renew by what we asked for, not by a longer lease a router offers.
  if (mapping.lifetime > options_.lifetime) mapping.lifetime = options_.lifetime;
  return mapping;
}

std::optional<PortMapper::Held> PortMapper::acquire(bool quietly) {
  std::string causes;
  for (auto& protocol : protocols_) {
    if (stopping_) return std::nullopt;
    try {
      auto mapping = ask(*protocol, internalPort_);
      // The protocol is kept as a plain pointer, so protocols_ must not drop its entries while a
      // mapping is held.
      return Held{std::move(mapping), protocol.get(), clock_->now()};
    } catch (const PortMappingError& e) {
      if (!causes.empty()) causes += "; ";
      causes += std::string(protocol->name()) + ": " + e.what();
    }
  }
  if (!quietly && !stopping_) log(LogLevel::info, "port mapping: none: " + causes);
  return std::nullopt;
}

PortMapperClock::TimePoint PortMapper::expiryTime(const Held& held) const {
  // A mapping without a lease is checked as though it had the one we asked.
  auto lifetime = held.mapping.lifetime.count() ? held.mapping.lifetime : options_.lifetime;
  return held.granted + lifetime;
}

PortMapperClock::TimePoint PortMapper::renewalTime(const Held& held) const {
  // A lease of 3600 s is renewed after 1800 s, which leaves the other half for retries.
  return held.granted + (expiryTime(held) - held.granted) / 2;
}

void PortMapper::run() {
  std::optional<Held> held;
  bool hadOne = false;
  bool failing = false;  // renewals or restarts failing, already logged
  auto next = clock_->now();
  while (!stopping_ && clock_->sleepUntil(next)) {
    if (!held) {
      // Quiet after a loss, as the loss was logged already and restarts may fail many times.
      held = acquire(hadOne && failing);
      if (held) {
        hadOne = true;
        failing = false;
        log(LogLevel::info, std::string("port mapping: ") + mappingText(held->mapping) + " (" +
                                held->by->name() + ", lease " +
                                std::to_string(held->mapping.lifetime.count()) + " s)");
        if (changed_) changed_(held->mapping);
        next = renewalTime(*held);
        continue;
      }
      if (!hadOne) return;  // no router here that maps ports: given up
      failing = true;
      next = clock_->now() + options_.restartEvery;
      continue;
    }
    // Taken before asking, so the time the router needs to answer counts against the lease and
    // expiry is reckoned early, not late.
    auto now = clock_->now();
    try {
      // Asks for the external port already held, so that the published address stays the same if
      // the router agrees.
      auto renewed = ask(*held->by, held->mapping.external.port());
      bool moved = renewed.external != held->mapping.external;
      held->mapping = std::move(renewed);
      held->granted = now;
      if (moved) {
        log(LogLevel::info, "port mapping: now " + mappingText(held->mapping));
        if (changed_) changed_(held->mapping);
      } else if (failing) {
        log(LogLevel::info, "port mapping: renewed " + mappingText(held->mapping));
      }
      failing = false;
      next = renewalTime(*held);
    } catch (const PortMappingError& e) {
      auto expiry = expiryTime(*held);
      if (now < expiry) {
        if (!failing)
          log(LogLevel::info, "port mapping: renewing " + mappingText(held->mapping) +
                                  " failed, trying again: " + e.what());
        failing = true;
        // Never sleeps past the expiry: with 25 s left and a retry interval of 60 s, the next try
        // comes after 25 s. If that one fails too, the mapping counts as lost.
        next = std::min(now + options_.retryEvery, expiry);
        continue;
      }
      log(LogLevel::info, "port mapping: lost " + mappingText(held->mapping) + ": " + e.what());
      held.reset();
      failing = true;
      // Tells the owner that the old address no longer holds; the loop goes on and tries every
      // protocol again later.
      if (changed_) changed_(std::nullopt);
      next = now + options_.restartEvery;
    }
  }
  // Giving up returns earlier with nothing held, so this is reached only once the thread is
  // stopping or its sleep was broken off.
  if (held) {
    held->by->unmap(held->mapping, internalPort_);
    log(LogLevel::info, "port mapping: removed " + mappingText(held->mapping));
  }
}

void PortMapper::log(LogLevel level, const std::string& message) const {
  if (log_) log_(level, message);
}

}  // namespace peernet::detail
