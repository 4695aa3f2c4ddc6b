/*
 * Tells the local network this node's addresses over UDP multicast and passes on what other nodes
 * say about theirs. Interfaces are picked once, a socket per IP family joins the group on them,
 * and from then on timer and receive handlers run on one strand, so the shared state has no lock.
 * A received datagram must pass size, rate, decoding, clock and freshness checks, in that order,
 * before it has any effect. A query is answered with an ordinary multicast announcement, so its
 * answer comes in by the same path as the periodic ones. Pending handlers hold weak references,
 * and dropping the handle ends discovery.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/Announcement.hpp>
#include <PeerNet/detail/Discovery.hpp>
#include <PeerNet/detail/RateLimit.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <PeerNet/detail/SenderFreshness.hpp>
#include <algorithm>
#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

namespace peernet::detail {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

const auto kGroupV4 = asio::ip::make_address_v4("239.255.77.77");
const auto kGroupV6 = asio::ip::make_address_v6("ff02::7065:6572");
constexpr auto kAnnounceEvery = std::chrono::seconds(60);
// Ten minutes either way: nodes whose clocks differ by more ignore each other's datagrams.
constexpr std::uint64_t kMaxClockSkewMs = 10 * 60 * 1000;
constexpr std::size_t kMaxTrackedSenders = SenderFreshness::kMaxSenders;

// IPv4 multicast options name an interface by one of its addresses, IPv6 ones by its index, hence
// both here.
struct Interface {
  std::string name;
  unsigned index = 0;
  std::optional<asio::ip::address_v4> v4;
  bool v6 = false;
};

// getifaddrs() lists one entry per address, so entries are merged by interface name. With no names
// given, loopback and interfaces without multicast are left out; a named interface skips both
// tests, which is how loopback can be chosen. Names that match nothing are ignored, and a failed
// listing gives an empty result, with which open() joins no group.
std::vector<Interface> pickInterfaces(const std::vector<std::string>& wanted) {
  std::map<std::string, Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    std::string name = i->ifa_name;
    if (wanted.empty()) {
      if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    } else if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
      continue;
    }
    auto& entry = found[name];
    entry.name = name;
    entry.index = if_nametoindex(i->ifa_name);
    // The first IPv4 address stands for the interface; further ones are passed over.
    if (i->ifa_addr->sa_family == AF_INET && !entry.v4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      entry.v4 = asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      entry.v6 = true;
    }
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [name, i] : found) out.push_back(i);
  return out;
}

std::uint64_t wallMs() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// A token bucket per sender, plus one for all senders together. A sender
// forgotten to make room starts again with a full bucket: the global one
// still holds.
class Limiter {
 public:
  // The global bucket is asked first, so a datagram refused there neither creates a sender's
  // bucket nor pushes another one out. A sender not tracked yet has an empty slot, filled here.
  bool allow(const PublicKey& sender, Clock::time_point now) {
    if (!global_.allow(now)) return false;
    auto& bucket = buckets_.use(sender);
    if (!bucket) bucket.emplace(5.0, now);
    return bucket->allow(now);
  }

 private:
  RateLimit global_{100};
  RecentMap<PublicKey, std::optional<RateLimit>> buckets_{kMaxTrackedSenders};
};

class MulticastDiscovery final : public Discovery,
                                 public std::enable_shared_from_this<MulticastDiscovery> {
 public:
  MulticastDiscovery(asio::any_io_executor strand, const SecretKey& key, std::uint16_t port,
                     std::vector<Interface> interfaces, AddressSource addresses, Found found,
                     bool includeLoopback)
      : strand_(strand),
        key_(key),
        port_(port),
        interfaces_(std::move(interfaces)),
        addresses_(std::move(addresses)),
        found_(std::move(found)),
        includeLoopback_(includeLoopback),
        v4_(strand),
        v6_(strand),
        timer_(strand) {}

  // Succeeds when at least one interface joined the group in either family; an interface that
  // fails to join is left out. A family without any is closed, and start() takes an open socket as
  // the sign that the family is in use.
  bool open() {
    std::error_code ec;
    bool any = false;
    v4_.open(udp::v4(), ec);
    if (!ec) {
      // Must come before bind: it lets several nodes on one host share the discovery port.
      v4_.set_option(udp::socket::reuse_address(true), ec);
      v4_.bind(udp::endpoint(asio::ip::address_v4::any(), port_), ec);
      v4_.set_option(asio::ip::multicast::hops(1), ec);
      // Lets other nodes on this host hear us. Our own datagrams come back too, and handle() drops
      // them by their sender key.
      v4_.set_option(asio::ip::multicast::enable_loopback(true), ec);
      for (auto& i : interfaces_) {
        if (!i.v4) continue;
        std::error_code join;
        v4_.set_option(asio::ip::multicast::join_group(kGroupV4, *i.v4), join);
        if (!join) {
          v4Interfaces_.push_back(*i.v4);
          any = true;
        }
      }
    }
    if (v4Interfaces_.empty() && v4_.is_open()) v4_.close(ec);
    v6_.open(udp::v6(), ec);
    if (!ec) {
      // Leaves IPv4 to the other socket, which uses the same port. It has to be set before bind.
      v6_.set_option(asio::ip::v6_only(true), ec);
      v6_.set_option(udp::socket::reuse_address(true), ec);
      v6_.bind(udp::endpoint(asio::ip::address_v6::any(), port_), ec);
      v6_.set_option(asio::ip::multicast::hops(1), ec);
      v6_.set_option(asio::ip::multicast::enable_loopback(true), ec);
      for (auto& i : interfaces_) {
        if (!i.v6) continue;
        std::error_code join;
        v6_.set_option(asio::ip::multicast::join_group(kGroupV6, i.index), join);
        if (!join) {
          v6Interfaces_.push_back(i.index);
          any = true;
        }
      }
    }
    if (v6Interfaces_.empty() && v6_.is_open()) v6_.close(ec);
    return any;
  }

  // Needs a shared_ptr to own this object already, since the handlers are built from
  // weak_from_this().
  void start() {
    if (v4_.is_open()) receive(v4_, rx4_, from4_);
    if (v6_.is_open()) receive(v6_, rx6_, from6_);
    announce();
    scheduleAnnounce();
  }

  // The aborted handlers may still run after this, but their weak reference no longer locks, so
  // they return before using the members they refer to.
  ~MulticastDiscovery() override {
    std::error_code ec;
    v4_.close(ec);
    v6_.close(ec);
    timer_.cancel();
  }

  void query(const NodeId& node) override {
    Announcement q{Announcement::Type::query, key_.publicKey(), nextTimestamp(), {}, node};
    send(encodeAnnouncement(q, key_));
  }

 private:
  // Strictly increasing even when the wall clock stalls or steps back, because receivers drop what
  // is not newer. With 1000 sent last and the clock at 990, the next is 1001.
  std::uint64_t nextTimestamp() {
    lastSent_ = std::max(lastSent_ + 1, wallMs());
    return lastSent_;
  }

  // Asks for the addresses anew each time, so a change goes out with the next announcement at the
  // latest.
  void announce() {
    Announcement a{Announcement::Type::announce, key_.publicKey(), nextTimestamp(), {}, {}};
    for (auto& ep : addresses_()) {
      auto n = normalize(ep);
      auto ip = n.address();
      if (ip.is_loopback() && !includeLoopback_) continue;
      if (ip.is_v6() && ip.to_v6().is_link_local()) continue;  // needs a scope to be of use
      // Tested after the filters, so skipped addresses use up no place; beyond the limit, the
      // source's order decides which are left out.
      if (a.addresses.size() == kMaxAnnouncedAddresses) break;
      AnnouncedAddress addr;
      addr.v6 = ip.is_v6();
      addr.port = n.port();
      if (addr.v6) {
        auto b = ip.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), addr.ip.begin());
      } else {
        // IPv4 fills the first four bytes only; handle() reads back as many, going by the v6 flag.
        auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), addr.ip.begin());
      }
      a.addresses.push_back(addr);
    }
    send(encodeAnnouncement(a, key_));
  }

  void scheduleAnnounce() {
    timer_.expires_after(kAnnounceEvery);
    timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->announce();
        self->scheduleAnnounce();
      }
    });
  }

  // The outbound interface is a setting of the whole socket, so it is set again before each send.
  // Errors are ignored: one failing interface must not keep the datagram from the others.
  void send(const std::vector<std::uint8_t>& datagram) {
    std::error_code ec;
    for (auto& ip : v4Interfaces_) {
      v4_.set_option(asio::ip::multicast::outbound_interface(ip), ec);
      v4_.send_to(asio::buffer(datagram), udp::endpoint(kGroupV4, port_), 0, ec);
    }
    for (auto index : v6Interfaces_) {
      v6_.set_option(asio::ip::multicast::outbound_interface(index), ec);
      auto group = kGroupV6;
      // The group is link-local, so the address needs the interface's index as its scope.
      group.scope_id(index);
      v6_.send_to(asio::buffer(datagram), udp::endpoint(group, port_), 0, ec);
    }
  }

  // The buffer holds one byte more than the largest announcement: a longer datagram is cut to that
  // size, and handle() can still tell it is too long. Each socket has one receive pending at a
  // time, so buffer and sender address are reused only after handle() is done with them.
  void receive(udp::socket& socket, std::array<std::uint8_t, kMaxAnnouncementSize + 1>& buffer,
               udp::endpoint& from) {
    socket.async_receive_from(
        asio::buffer(buffer), from,
        [weak = weak_from_this(), &socket, &buffer, &from](const std::error_code& ec,
                                                           std::size_t n) {
          auto self = weak.lock();
          // The lock is tested first, as `socket` is a member of the object. Other errors only
          // skip the datagram, and receiving goes on.
          if (!self || ec == asio::error::operation_aborted || !socket.is_open()) return;
          if (!ec) self->handle(std::span<const std::uint8_t>(buffer.data(), n), from);
          self->receive(socket, buffer, from);
        });
  }

  void handle(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
    if (datagram.size() > kMaxAnnouncementSize) return;  // oversized: not ours
    // A signature takes about 100 µs to check, on the strand that runs every
    // connection too: forged datagrams at line rate must not take it over.
    auto now = Clock::now();
    if (!verifications_.allow(now)) return;
    auto a = decodeAnnouncement(datagram);
    if (!a || a->sender == key_.publicKey()) return;
    // Charged after decoding, so that a datagram with a bad signature does not use up the
    // allowance of the sender it names.
    if (!limiter_.allow(a->sender, now)) return;
    auto wall = wallMs();
    // Subtracts the smaller from the larger, as the unsigned difference would otherwise wrap
    // around.
    std::uint64_t skew = a->timestampMs > wall ? a->timestampMs - wall : wall - a->timestampMs;
    // Has to precede the freshness check: a timestamp far ahead, once admitted, would make the
    // sender's later datagrams look old.
    if (skew > kMaxClockSkewMs) return;
    // Each sender's datagrams count once, in order: a replay is older.
    if (!fresh_.admit(a->sender, a->timestampMs, wall)) return;

    if (a->type == Announcement::Type::query) {
      // The target is compared first, so queries for other nodes spend none of the answer
      // allowance.
      if (a->target == key_.publicKey() && answers_.allow(now)) announce();
      return;
    }
    std::vector<udp::endpoint> addresses;
    // The datagram's source port belongs to discovery, so the source address is paired with the
    // first announced port: sent from port 7000 with 4433 announced first, it becomes that address
    // with 4433. It goes in front of the announced ones and may repeat one of them.
    if (!a->addresses.empty()) {
      // The address the announcement came from is known to reach us.
      addresses.emplace_back(normalize(from).address(), a->addresses.front().port);
    }
    for (auto& addr : a->addresses) {
      if (addr.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(addr.ip.begin(), 16, b.begin());
        addresses.emplace_back(asio::ip::address_v6(b), addr.port);
      } else {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(addr.ip.begin(), 4, b.begin());
        addresses.emplace_back(asio::ip::address_v4(b), addr.port);
      }
    }
    if (!addresses.empty()) found_(a->sender, std::move(addresses));
  }

  asio::any_io_executor strand_;
  SecretKey key_;
  std::uint16_t port_;
  std::vector<Interface> interfaces_;
  AddressSource addresses_;
  Found found_;
  bool includeLoopback_;
  udp::socket v4_, v6_;
  std::vector<asio::ip::address_v4> v4Interfaces_;
  std::vector<unsigned> v6Interfaces_;
  asio::steady_timer timer_;
  std::array<std::uint8_t, kMaxAnnouncementSize + 1> rx4_{}, rx6_{};
  udp::endpoint from4_, from6_;
  // Spent on every datagram of acceptable size, before its sender is known; the limiter below
  // counts only decoded ones from others.
  RateLimit verifications_{200};
  Limiter limiter_;
  SenderFreshness fresh_;
  std::uint64_t lastSent_ = 0;
  // Answers to queries: a few at once, four a second over time.
  RateLimit answers_{4};
};

// Owns the shared discovery so that its callbacks may hold weak references.
class DiscoveryHandle final : public Discovery {
 public:
  explicit DiscoveryHandle(std::shared_ptr<MulticastDiscovery> d) : d_(std::move(d)) {}
  void query(const NodeId& node) override { d_->query(node); }

 private:
  // The one lasting strong reference; handlers take another only while they run.
  std::shared_ptr<MulticastDiscovery> d_;
};

}  // namespace

// `addresses` is called before this returns, by the first announcement in start(), so it must be
// ready for use by then.
std::unique_ptr<Discovery> Discovery::create(asio::any_io_executor strand, const SecretKey& key,
                                             std::uint16_t port,
                                             const std::vector<std::string>& interfaces,
                                             AddressSource addresses, Found found) {
  auto picked = pickInterfaces(interfaces);
  // Announcing loopback addresses depends on this name being asked for, not on which interfaces
  // were found.
  bool loopback = std::find(interfaces.begin(), interfaces.end(), "lo") != interfaces.end();
  auto d = std::make_shared<MulticastDiscovery>(strand, key, port, std::move(picked),
                                                std::move(addresses), std::move(found), loopback);
  if (!d->open()) return nullptr;
  d->start();
  return std::make_unique<DiscoveryHandle>(std::move(d));
}

}  // namespace peernet::detail
