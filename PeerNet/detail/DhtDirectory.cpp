/*
 * Publishes our address record on the DHT and looks up those of other nodes, both through one
 * DhtNode. Its notification is posted to the strand, where takeEvents() collects the events and
 * hands them to onItem() and onStored(); these update the state and wake the coroutines waiting on
 * the signals. The state has no lock and relies on being used on the strand. open() creates the
 * directory, starts it and waits until it listens before handing it out. Growing sequence numbers
 * order our own puts as well as the records received from others.
 */
#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/DhtDirectory.hpp>
#include <PeerNet/detail/DhtNode.hpp>
#include <PeerNet/detail/RecentMap.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

namespace peernet::detail {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::udp;

// A put that reached no node goes again after 5 s, doubled each time up to
// a minute: right after our NAT moved us, the nodes answer again within
// seconds, and a peer looking us up meanwhile finds only our old addresses.
constexpr auto kFirstRetryAfter = std::chrono::seconds(5);
constexpr auto kRetryAfter = std::chrono::seconds(60);
// One deadline for both waits in waitListening(): for the port and for the DHT to start.
constexpr auto kListenWait = std::chrono::seconds(10);
constexpr auto kSettle = std::chrono::milliseconds(500);
// Counts nodes being looked up, not callers: lookups of the same node share one Query.
constexpr std::size_t kMaxQueries = 256;
constexpr std::size_t kMaxRemembered = 1024;
constexpr std::size_t kMaxStateSize = 1 << 20;

// Wall time, because a steady clock may start afresh with the machine, while sequence numbers must
// go on rising across restarts.
std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port 4000
// becomes [::1]:4000.
std::string listenInterfaces(const DhtDirectory::Options& o) {
  auto port = std::to_string(o.port);
  if (o.listenAddress.empty()) return "0.0.0.0:" + port + ",[::]:" + port;
  auto a = asio::ip::make_address(o.listenAddress);
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A file that is missing, unreadable or above the limit gives an empty state, which DhtNode takes
// as none saved. A first run therefore needs no special case.
std::vector<char> readState(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxStateSize) return {};
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An IPv4-mapped IPv6 address is judged by the IPv4 address inside it, so a private one does not
// pass as global in its longer form.
bool globalAddress(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return globalAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return !v6.is_link_local() && (v6.to_bytes()[0] & 0xfe) != 0xfc;  // fc00::/7: unique local
  }
  auto ip = a.to_v4().to_uint();
  struct Net {
    std::uint32_t net;
    int prefix;
  };
  // Private, shared, link-local, benchmarking and documentation ranges.
  static constexpr Net kNotGlobal[] = {{0x0a000000, 8},  {0xac100000, 12}, {0xc0a80000, 16},
                                       {0x64400000, 10}, {0xa9fe0000, 16}, {0xc6120000, 15},
                                       {0xc0000200, 24}, {0xc6336400, 24}, {0xcb007100, 24}};
  return std::none_of(std::begin(kNotGlobal), std::end(kNotGlobal), [&](const Net& n) {
    // Compares the prefix bits only: 0xac140101 shifted right by 32 - 12 = 20 gives 0xac1, the
    // same as 0xac100000, so that address falls in the /12 range.
    return (ip >> (32 - n.prefix)) == (n.net >> (32 - n.prefix));
  });
}

// "ip:port" or "[ipv6]:port"; nullopt for a host name or anything else.
std::optional<udp::endpoint> literalNode(const std::string& text) {
  // The last colon, so that those within an IPv6 address stay with the host.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  auto port = text.substr(colon + 1);
  // The order matters: the length and digit checks come first because std::stoul throws on text
  // that is no number and on one too large for it.
  if (ec || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) == 0 || std::stoul(port) > 65535)
    return std::nullopt;
  return udp::endpoint(address, std::uint16_t(std::stoul(port)));
}

// Must be owned by a shared_ptr. The callbacks given to the timer and to libtorrent hold it
// weakly, so neither keeps a dropped directory alive.
class LibtorrentDirectory final : public DhtDirectory,
                                  public std::enable_shared_from_this<LibtorrentDirectory> {
 public:
  LibtorrentDirectory(asio::any_io_executor strand, Options options)
      : strand_(strand),
        options_(std::move(options)),
        listening_(strand),
        found_(strand),
        timer_(strand) {}

  // Does nothing more if close() was already called.
  ~LibtorrentDirectory() override { close(); }

  // Apart from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start(const SecretKey& key, bool privateNetwork) {
    DhtNode::Settings s;
    s.listenInterfaces = listenInterfaces(options_);
    s.bootstrap = joined(options_.bootstrap);
    s.privateNetwork = privateNetwork;
    if (!options_.statePath.empty()) s.savedState = readState(options_.statePath);
    std::weak_ptr<LibtorrentDirectory> weak = shared_from_this();
    auto strand = strand_;
    // May be called on libtorrent's own thread, so it touches no member: it has its own copy of
    // the strand, and the weak pointer is locked only once on it.
    node_ = std::make_unique<DhtNode>(key, s, [weak, strand] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->takeEvents();
      });
    });
  }

  asio::awaitable<void> waitListening() {
    auto deadline = Clock::now() + kListenWait;
    while (port_ == 0 && listenError_.empty() && !closed_ && Clock::now() < deadline)
      co_await listening_.wait(deadline);
    // One interface may fail while another works, so a known port outweighs listenError_.
    if (port_ == 0)
      throw std::runtime_error("DHT: cannot listen: " +
                               (listenError_.empty() ? std::string("no answer") : listenError_));
    // No event tells when the DHT has started: asked now and then, briefly.
    asio::steady_timer wait(strand_);
    while (!node_->running() && !closed_ && Clock::now() < deadline) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (!node_->running()) throw std::runtime_error("DHT: did not start");
  }

  std::uint16_t port() const override { return port_; }

  void publish(AddressRecord record) override {
    std::string encoded;
    try {
      encoded = encodeAddressRecord(record);
    } catch (const std::invalid_argument& e) {
      log(LogLevel::warning, std::string("DHT: not publishing: ") + e.what());
      return;
    }
    // Comparing the encoded forms makes a repeated call with the same record free; repeating the
    // put is left to the timer.
    if (encoded == current_ || closed_) return;
    current_ = std::move(encoded);
    put();
  }

  // Joins the query already running for the node or starts one, then waits until it is done, the
  // directory closes or the time is up. In each case the caller gets the best record so far, if
  // there is one.
  asio::awaitable<std::optional<AddressRecord>> lookup(NodeId node,
                                                       std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    if (closed_) co_return std::nullopt;
    auto it = queries_.find(node);
    if (it == queries_.end() || Clock::now() - it->second->started > options_.askAgainAfter) {
      // Only a node not yet in the map can hit the limit: asking again replaces its entry and adds
      // none.
      if (it == queries_.end() && queries_.size() >= kMaxQueries) {
        log(LogLevel::warning, "DHT: too many lookups at once");
        co_return std::nullopt;
      }
      auto fresh = std::make_shared<Query>();
      fresh->started = Clock::now();
      // What the old one's lookups wait for comes to the new one now.
      if (it != queries_.end()) it->second->replacedBy = fresh;
      it = queries_.insert_or_assign(node, fresh).first;
      // With an empty routing table libtorrent starts from the bootstrap
      // nodes: no need to wait for the bootstrap to end.
      node_->get(node, std::string(kAddressRecordSalt));
    }
    // A reference of its own, since onItem() erases a finished query from the map before the
    // waiting lookups have read it.
    auto query = it->second;
    for (;;) {
      while (query->replacedBy) query = query->replacedBy;
      if (query->done || closed_ || Clock::now() >= deadline) break;
      // Once a record is in, the end of the lookup (a newer one, perhaps) is
      // worth only a short wait: the rest are nodes that do not answer.
      if (query->best) deadline = std::min(deadline, query->firstFound + kSettle);
      // found_ is shared by the lookups of all nodes, so waking up says nothing about this query;
      // the loop looks again.
      co_await found_.wait(deadline);
    }
    if (!query->best) co_return std::nullopt;
    co_return query->best->record;
  }

  // The order matters: closed_ is set before the signals so that woken coroutines see it, and the
  // state is saved while the node still exists.
  void close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    found_.notify();
    listening_.notify();
    if (!node_) return;
    node_->silence();
    if (!options_.statePath.empty()) saveState();
    node_.reset();  // waits for libtorrent's thread to end
  }

 private:
  struct Newest {
    std::int64_t seq = 0;
    AddressRecord record;
  };
  struct Query {
    Clock::time_point started;
    // Means something only once best is set. Later records leave it alone, so they do not prolong
    // the settling time.
    Clock::time_point firstFound;
    std::optional<Newest> best;
    // Set by the authoritative item, whether or not a record was found.
    bool done = false;
    std::shared_ptr<Query> replacedBy;  // asked again: alerts go there
  };

  void log(LogLevel level, std::string_view message) const {
    if (options_.log) options_.log(level, message);
  }

  // Failures end in the log: this also runs from the destructor, where an escaping exception would
  // terminate the program.
  void saveState() {
    try {
      auto data = node_->saveState();
      // Written beside, then moved over: a crash leaves the old state whole.
      auto tmp = options_.statePath + ".tmp";
      {
        // The inner scope closes the file before the rename, which some systems refuse for an open
        // one.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::streamsize(data.size()));
        // Flushed explicitly so that a failed write, on a full disk for example, shows before the
        // rename replaces the old state.
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
      }
      std::filesystem::rename(tmp, options_.statePath);
    } catch (const std::exception& e) {
      log(LogLevel::warning, std::string("DHT: the routing table was not saved: ") + e.what());
    }
  }

  void put() {
    if (closed_ || current_.empty()) return;
    // The clock puts the number above those of earlier runs; seq_ + 1 keeps it rising when the
    // clock is set back. With seq_ at 1000 and the clock at 900, the next put is numbered 1001.
    seq_ = std::max(seq_ + 1, wallMs());
    node_->put(current_, seq_, std::string(kAddressRecordSalt));
    // Arms the regular repeat at once; if the put reaches no node, onStored() replaces it with a
    // shorter wait.
    schedule(options_.republishEvery);
  }

  // Setting a new expiry cancels the pending wait, whose handler then gets an error and returns,
  // so the new schedule takes the place of the old one.
  void schedule(Clock::duration after) {
    timer_.expires_after(after);
    std::weak_ptr<LibtorrentDirectory> weak = shared_from_this();
    timer_.async_wait([weak](std::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->put();
    });
  }

  void takeEvents() {
    // A notification posted before close() can arrive after it, when node_ is gone.
    if (closed_) return;
    for (auto& e : node_->takeEvents()) {
      switch (e.kind) {
        case DhtEvent::Kind::item:
          onItem(e);
          break;
        case DhtEvent::Kind::stored:
          onStored(e);
          break;
        case DhtEvent::Kind::bootstrapped:
          // Stored before, the record went only as far as the bootstrap
          // nodes could lead; now it reaches the nodes closest to our key.
          log(LogLevel::info, "DHT: bootstrapped");
          put();
          break;
        case DhtEvent::Kind::listening:
          // Several sockets may report, one per interface. The first port stays, so port() does
          // not change once known.
          if (port_ == 0) port_ = e.port;
          listening_.notify();
          break;
        case DhtEvent::Kind::listenFailed:
          listenError_ = e.text;
          listening_.notify();
          break;
        case DhtEvent::Kind::error:
          log(LogLevel::warning, "DHT: " + e.text);
          break;
      }
    }
  }

  // The sequence number tells the cases apart: lower is an overtaken put, equal is our current
  // record, and higher is an item the put found and left in place. If ours was 100 and the report
  // says 120, the next put is numbered at least 121.
  void onStored(const DhtEvent& e) {
    // A put overtaken by a later one of ours: nothing to report.
    if (e.seq < seq_) return;
    log(e.nodes > 0 ? LogLevel::debug : LogLevel::info,
        "DHT: stored our addresses on " + std::to_string(e.nodes) + " nodes");
    if (e.seq > seq_) {
      // The DHT held a record of ours numbered higher than this one (from
      // a clock that ran ahead): ours goes out again, numbered above it.
      seq_ = e.seq;
      put();
      return;
    }
    if (e.nodes == 0) {
      // Successive empty puts wait 5, 10, 20 and 40 s, then 80 s cut to 60. Capping the shift at 4
      // also keeps it from overflowing as emptyPuts_ grows.
      schedule(std::min<Clock::duration>(kFirstRetryAfter * (1 << std::min(emptyPuts_, 4)),
                                         kRetryAfter));
      ++emptyPuts_;
    } else {
      emptyPuts_ = 0;
    }
    if (options_.stored) options_.stored(e.seq, e.nodes);
  }

  // Takes interim and final answers alike. An item that does not open changes no record, but if it
  // is the authoritative one it still ends the query.
  void onItem(const DhtEvent& e) {
    auto node = PublicKey::fromBytes(e.item.key);
    auto it = node ? queries_.find(*node) : queries_.end();
    if (it == queries_.end() || e.item.salt != kAddressRecordSalt) {
      log(LogLevel::debug, "DHT: an item nobody asked for, dropped");
      return;
    }
    auto query = it->second;
    if (e.found) {
      if (auto record = openAddressItem(*node, e.item)) {
        // Never back to an older record, whoever still serves it.
        auto& newest = remembered_.use(*node);
        // Only a strictly higher number replaces the remembered record. With number 7 remembered,
        // an item numbered 5 is passed over and the lookup is given number 7.
        if (!newest || e.item.seq > newest->seq) newest = Newest{e.item.seq, std::move(*record)};
        if (!query->best) query->firstFound = Clock::now();
        query->best = newest;
      } else {
        log(LogLevel::info,
            "DHT: a malformed or wrongly signed item for " + node->shortString() + ", dropped");
      }
    }
    if (e.authoritative) {
      query->done = true;
      queries_.erase(it);
    }
    found_.notify();
  }

  asio::any_io_executor strand_;
  Options options_;
  std::unique_ptr<DhtNode> node_;
  // 0 until the first listening event, which is how waitListening() knows to go on waiting.
  std::uint16_t port_ = 0;
  std::string listenError_;
  Signal listening_;
  bool closed_ = false;
  // Empty until the first publish(); a bootstrap that ends before then finds nothing to put.
  std::string current_;  // our encoded record
  // Number of our latest put, or for a moment the higher one the DHT reported.
  std::int64_t seq_ = 0;
  int emptyPuts_ = 0;  // puts in a row that reached no node
  std::unordered_map<NodeId, std::shared_ptr<Query>> queries_;
  // Kept apart from queries_, whose entries go when a lookup ends, so that a later lookup still
  // has the newest record to compare with.
  RecentMap<NodeId, std::optional<Newest>> remembered_{kMaxRemembered};
  Signal found_;
  asio::steady_timer timer_;
};

}  // namespace

// Goes through the addresses once per kind, so that when a list is full it is the later kinds that
// are left out. Relayed addresses have a list and limit of their own and never push out direct
// ones.
AddressRecord recordOf(const std::vector<LocalAddress>& addresses, bool includeLoopback) {
  AddressRecord r;
  auto keep = [&](const udp::endpoint& ep) {
    auto a = ep.address();
    if (!recordableAddress(ep) || (a.is_loopback() && !includeLoopback)) return false;
    return !(a.is_v6() && a.to_v6().is_link_local());
  };
  auto add = [](std::vector<udp::endpoint>& to, const udp::endpoint& ep, std::size_t max) {
    if (to.size() < max && std::find(to.begin(), to.end(), ep) == to.end()) to.push_back(ep);
  };
  using Kind = LocalAddress::Kind;
  for (auto kind : {Kind::mapped, Kind::reflexive, Kind::local, Kind::relay}) {
    for (auto& a : addresses) {
      auto ep = normalize(a.address);
      if (a.kind != kind || !keep(ep)) continue;
      if (kind != Kind::relay) {
        add(r.direct, ep, kMaxRecordDirect);
      } else if (a.via.empty() || recordableServerText(a.via)) {
        // The record names one server, taken from the first relayed address that is kept.
        if (r.relayed.empty()) r.turnServer = a.via;
        add(r.relayed, ep, kMaxRecordRelayed);
      }
    }
  }
  return r;
}

// A host name is not resolved and counts as public, so a single name or global address among the
// nodes makes the answer false.
bool isPrivateDht(const std::vector<std::string>& bootstrap) {
  // Without this an empty list would pass the loop and count as private.
  if (bootstrap.empty()) return false;
  for (auto& b : bootstrap) {
    auto node = literalNode(b);
    if (!node || globalAddress(node->address())) return false;
  }
  return true;
}

asio::awaitable<std::shared_ptr<DhtDirectory>> DhtDirectory::open(asio::any_io_executor strand,
                                                                  SecretKey key, Options options) {
  // Worked out before options is moved into the directory.
  bool privateNetwork = isPrivateDht(options.bootstrap);
  if (!options.listenAddress.empty()) {
    std::error_code ec;
    // Parsed here first so that a bad address gives a clear error; listenInterfaces() parses the
    // same text again with the form that throws.
    auto a = asio::ip::make_address(options.listenAddress, ec);
    if (ec) throw std::runtime_error("DHT: not an address: " + options.listenAddress);
    privateNetwork = privateNetwork || !globalAddress(a);
  }
  auto d = std::make_shared<LibtorrentDirectory>(strand, std::move(options));
  d->start(key, privateNetwork);
  // If this throws, dropping d closes the node.
  co_await d->waitListening();
  co_return d;
}

}  // namespace peernet::detail
