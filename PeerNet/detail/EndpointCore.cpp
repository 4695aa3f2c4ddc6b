#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/EndpointCore.hpp>
#include <PeerNet/detail/NatPmpPortMapping.hpp>
#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/Prefetch.hpp>
#include <PeerNet/detail/UpnpPortMapping.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace peernet::detail {

namespace {

using asio::ip::udp;

constexpr std::size_t kMaxConnections = 4096;
// A stateless reset is at least this long (RFC 9000, 10.3): shorter
// datagrams are not checked against the tokens.
constexpr std::size_t kMinResetLength = 21;
// How long a closing endpoint waits at most for its connections' closing
// periods (three probe timeouts each).
constexpr auto kCloseLinger = std::chrono::seconds(2);
// How long closing waits for the router to delete our port mapping: past
// miniupnpc's five seconds for an answer that does not come.
constexpr auto kPortMappingLinger = std::chrono::seconds(6);
constexpr std::size_t kMaxDialAttempts = 8;
// Failed incoming handshakes are reported at most this often: anyone can
// make them.
constexpr auto kFailureReportEvery = std::chrono::seconds(1);

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, SecretKey key,
                           std::vector<std::string> alpns, std::optional<udp::endpoint> bindAddress,
                           EndpointOptions options)
    : strand_(asio::make_strand(executor)),
      key_(std::move(key)),
      alpns_(std::move(alpns)),
      options_(std::move(options)),
      tls_(key_),
      writeWait_(strand_),
      acceptSignal_(strand_),
      bookSignal_(strand_),
      finishedSignal_(strand_),
      sealer_(
          worker_, sendWorker_,
          [this](const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                 std::size_t segment, Relay* via) { sendFromSealer(to, data, size, segment, via); },
          &hooks_),
      serversSignal_(strand_),
      receiver_(kCidLength, [this](std::unique_ptr<RxBatch> b) { deliver(std::move(b)); }) {
  config_ = QuicConfig::from(options_);
  static constexpr char label[] = "peernet stateless reset v1";
  crypto_generichash(resetSecret_.data(), resetSecret_.size(),
                     reinterpret_cast<const unsigned char*>(label), sizeof label - 1,
                     key_.bytes().data(), key_.bytes().size());
  bindSocket(bindAddress);
}

void EndpointCore::start() {
  // Opening is most of the receiving thread's work: with cores to spare,
  // a helper shares it.
  bool helper = options_.receiveHelper.value_or(spinningPays());
  receiver_.start(socket_.fd, gro_, helper ? OpenKeys::kLanes - 1 : 0);
  if (options_.localDiscovery) {
    std::weak_ptr<EndpointCore> weak = shared_from_this();
    discovery_ = Discovery::create(
        strand_, key_, options_.discoveryPort, options_.discoveryInterfaces,
        [weak] {
          auto self = weak.lock();
          return self ? self->localAddresses() : std::vector<udp::endpoint>{};
        },
        [weak](const NodeId& node, std::vector<udp::endpoint> addresses) {
          if (auto self = weak.lock()) self->learnFromDiscovery(node, std::move(addresses));
        });
  }
  if (!options_.turnServers.empty() || !options_.stunServers.empty())
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->keepServers(); }, asio::detached);
  if (options_.portMapping) startPortMapping();
  if (options_.globalDiscovery && !options_.dhtBootstrap.empty()) startGlobalDiscovery();
}

void EndpointCore::startGlobalDiscovery() {
  GlobalDiscovery::Settings s;
  auto bound = normalize(local_).address();
  // Bound to one address, the DHT node listens there too: a DHT on loopback
  // for loopback, and the same network for a node tied to one.
  if (!bound.is_unspecified()) s.dht.listenAddress = bound.to_string();
  s.dht.port = options_.dhtPort;
  s.dht.statePath = options_.dhtStatePath;
  s.dht.bootstrap = options_.dhtBootstrap;
  s.dht.log = options_.log;
  s.includeLoopback = bound.is_loopback();
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  global_ = GlobalDiscovery::start(
      strand_, key_, std::move(s),
      [weak] {
        auto self = weak.lock();
        return self ? self->addresses() : std::vector<LocalAddress>{};
      },
      [weak](const NodeId& node, const std::optional<AddressRecord>& record) {
        if (auto self = weak.lock()) self->learnFromDht(node, record);
      });
}

void EndpointCore::learnFromDht(const NodeId& node, const std::optional<AddressRecord>& record) {
  if (closed_) return;
  // Hints only, like any address: the handshake proves the key.
  // Its relayed addresses too, behind the direct ones: a dial that finds no
  // direct path goes to them through our own allocation.
  if (record) {
    auto& relayed = relayedOf_.use(node);
    relayed.clear();
    for (const auto& r : record->relayed) relayed.push_back(normalize(r));
    for (auto it = record->relayed.rbegin(); it != record->relayed.rend(); ++it) learn(node, *it);
    for (auto it = record->direct.rbegin(); it != record->direct.rend(); ++it) learn(node, *it);
  }
  bookSignal_.notify();  // a dial waiting on the lookup goes on either way
}

void EndpointCore::startPortMapping() {
  // A router maps its port to the address that asked it, which a socket
  // bound to one address of ours may not be.
  if (!normalize(local_).address().is_unspecified()) {
    log(LogLevel::info, "port mapping: off: bound to " + addressText(local_) + " only");
    return;
  }
  std::vector<std::unique_ptr<PortMappingProtocol>> protocols;
  // NAT-PMP first: one datagram to the gateway, refused at once where it is
  // not spoken, where UPnP waits out its discovery.
  protocols.push_back(std::make_unique<NatPmpPortMapping>());
  protocols.push_back(std::make_unique<UpnpPortMapping>());
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  portMapper_ = std::make_unique<PortMapper>(
      std::move(protocols), local_.port(),
      [local = local_] {
        std::vector<asio::ip::address> own;
        for (const auto& a : addressesOf(local)) own.push_back(a.address());
        return own;
      },
      [weak, strand = strand_](const std::optional<PortMapping>& mapping) {
        asio::post(strand, [weak, mapping] {
          if (auto self = weak.lock()) self->portMappingChanged(mapping);
        });
      },
      options_.log, std::make_shared<SteadyPortMapperClock>(), PortMapper::Options{},
      [weak, strand = strand_] {
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) {
            self->portMapperDone_ = true;
            self->finishedSignal_.notify();
          }
        });
      });
}

void EndpointCore::portMappingChanged(const std::optional<PortMapping>& mapping) {
  std::lock_guard lock(mappedMutex_);
  if (mapping && !closed_)
    mapped_ = LocalAddress{LocalAddress::Kind::mapped, mapping->external, mapping->router};
  else
    mapped_.reset();
  if (global_)
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->global_) self->global_->addressesChanged();
    });
}

std::vector<LocalAddress> EndpointCore::addresses() const {
  std::vector<LocalAddress> out;
  for (const auto& a : localAddresses()) out.push_back({LocalAddress::Kind::local, a, {}});
  {
    std::lock_guard lock(mappedMutex_);
    if (mapped_) out.push_back(*mapped_);
  }
  for (auto& a : serverAddresses()) out.push_back(std::move(a));
  return out;
}

bool EndpointCore::sendPackets(const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                               std::size_t segment, Relay* via) {
  if (closedSocket_) return true;
  if (via) return via->send(to, data, size, segment);
  if (size > segment && !gso_) return sendEach(to, data, size, segment);
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(data), size};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (size > segment) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    if (::sendmsg(socket_.fd, &msg, MSG_DONTWAIT) >= 0) return true;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return false;
      case EIO:
      case EINVAL:
        if (size > segment) {  // no GSO on this path: send one by one
          gso_ = false;
          return sendEach(to, data, size, segment);
        }
        return true;
      default:
        // EPERM (a firewall), ENOBUFS, unreachable networks: the datagram
        // is lost, and QUIC recovers from loss.
        return true;
    }
  }
}

void EndpointCore::sendFromSealer(const udp::endpoint& to, const std::uint8_t* data,
                                  std::size_t size, std::size_t segment, Relay* via) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (sendPackets(to, data, size, segment, via)) return;
    pollfd p{socket_.fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
}

void EndpointCore::notifyWhenWritable(std::shared_ptr<QuicConnection> c) {
  writeWaiters_.push_back(std::move(c));
  if (writeWaitArmed_ || closedSocket_) return;
  // The socket stays out of the reactor (see bindSocket): a duplicate is
  // registered for this wait alone.
  int dup = ::fcntl(socket_.fd, F_DUPFD_CLOEXEC, 0);
  std::error_code ec;
  if (dup >= 0) writeWait_.assign(dup, ec);
  if (dup < 0 || ec) {
    if (dup >= 0) ::close(dup);
    // Without a descriptor to wait on, retry soon instead.
    auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::milliseconds(1));
    writeWaitArmed_ = true;
    timer->async_wait(
        [self = shared_from_this(), timer](const std::error_code&) { self->wakeWriteWaiters(); });
    return;
  }
  writeWaitArmed_ = true;
  writeWait_.async_wait(asio::posix::stream_descriptor::wait_write,
                        [self = shared_from_this()](const std::error_code&) {
                          std::error_code ignored;
                          self->writeWait_.close(ignored);
                          self->wakeWriteWaiters();
                        });
}

void EndpointCore::wakeWriteWaiters() {
  writeWaitArmed_ = false;
  auto waiters = std::move(writeWaiters_);
  writeWaiters_.clear();
  for (auto& w : waiters) w->onWritable();
}

void EndpointCore::addConnectionId(const std::string& cid, std::shared_ptr<QuicConnection> c) {
  bool keys = c->openKeys() != nullptr;
  byCid_[cid] = std::move(c);
  if (keys) publishKeys();
}
void EndpointCore::removeConnectionId(const std::string& cid) {
  byCid_.erase(cid);
  publishKeys();
}

void EndpointCore::addResetToken(const std::string& token, std::shared_ptr<QuicConnection> c) {
  byResetToken_[token] = std::move(c);
}
void EndpointCore::removeResetToken(const std::string& token) { byResetToken_.erase(token); }

void EndpointCore::connectionEstablished(std::shared_ptr<QuicConnection> c) {
  publishKeys();
  // A relayed path's remote address is the peer's on the relay, no address
  // to dial it at directly.
  if (c->remoteNodeId() && !c->relay()) learn(*c->remoteNodeId(), normalize(c->remote()));
  if (c->isServer()) {
    if (c->relay() && c->remoteNodeId()) seekDirectPath(c, {*c->remoteNodeId(), std::nullopt, {}});
    acceptQueue_.push_back(std::move(c));
    acceptSignal_.notify();
  }
}

void EndpointCore::connectionFinished(std::shared_ptr<QuicConnection> c) {
  connections_.erase(c);
  if (hooks_.connectionFinished) hooks_.connectionFinished();
  if (connections_.empty()) finishedSignal_.notify();
}

void EndpointCore::incomingHandshakeFailed(const udp::endpoint& from, const CloseInfo& info) {
  if (!options_.reportFailedHandshakes || closed_) return;
  ++failedHandshakes_;
  lastFailedFrom_ = addressText(from);
  lastFailedCause_ = info.describe();
  acceptSignal_.notify();
}

asio::awaitable<std::shared_ptr<QuicConnection>> EndpointCore::nextIncoming() {
  for (;;) {
    while (!acceptQueue_.empty()) {
      auto c = acceptQueue_.front();
      acceptQueue_.pop_front();
      if (c->state() == QuicConnection::State::established && !c->closeInfoNow()) co_return c;
    }
    if (closed_) co_return nullptr;
    std::optional<Signal::TimePoint> reportAt;
    if (failedHandshakes_ > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextFailureReport_) {
        nextFailureReport_ = now + kFailureReportEvery;
        auto n = std::exchange(failedHandshakes_, 0);
        throw Error(Error::Kind::connect,
                    (n == 1 ? "incoming handshake from " + lastFailedFrom_ + " failed: "
                            : std::to_string(n) + " incoming handshakes failed, the last from " +
                                  lastFailedFrom_ + ": ") +
                        lastFailedCause_);
      }
      reportAt = nextFailureReport_;
    }
    co_await acceptSignal_.wait(reportAt);
  }
}

asio::awaitable<std::shared_ptr<QuicConnection>> EndpointCore::dial(const NodeAddr& addr,
                                                                    const std::string& alpn,
                                                                    std::vector<DialPath> relayed,
                                                                    bool throughRelay) {
  if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
  // Without addresses given, the DHT is asked beside the book and the local
  // network; what it finds lands in the book.
  if (global_ && addr.directAddresses.empty()) global_->lookUp(addr.nodeId);
  auto candidates = candidatesFor(addr);
  auto globalLookup = [&] { return global_ && global_->lookingUp(addr.nodeId); };
  if (candidates.empty() && relayed.empty() && (discovery_ || globalLookup())) {
    // Asks again now and then: a multicast datagram may be lost.
    auto now = std::chrono::steady_clock::now();
    auto localDeadline = now + options_.discoveryWait;
    auto globalDeadline = now + (global_ ? global_->lookupWait() : std::chrono::milliseconds(0));
    auto nextQuery = now;
    for (;;) {
      bool local = discovery_ && now < localDeadline;
      bool global = globalLookup() && now < globalDeadline;
      if (closed_ || !candidates.empty() || !(local || global)) break;
      if (local && now >= nextQuery) {
        discovery_->query(addr.nodeId);
        nextQuery = now + std::chrono::milliseconds(500);
      }
      auto until = std::max(local ? localDeadline : now, global ? globalDeadline : now);
      if (local) until = std::min(until, nextQuery);
      co_await bookSignal_.wait(until);
      candidates = candidatesFor(addr);
      now = std::chrono::steady_clock::now();
    }
  }
  if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
  if (candidates.empty() && relayed.empty()) {
    log(LogLevel::info, "dial to " + addr.nodeId.shortString() + " failed: no address known");
    throw Error(Error::Kind::connect, "no address known for node " + addr.nodeId.shortString());
  }
  auto group = std::make_shared<Signal>(strand_);
  std::vector<std::shared_ptr<QuicConnection>> attempts;
  // Relayed paths go last, being the slower where a direct one works, but
  // keep places of their own: a node with many stale direct addresses may
  // be reachable through the relay alone.
  std::erase_if(relayed, [](const DialPath& p) { return !p.relay; });
  if (relayed.size() > kMaxDialAttempts / 2) relayed.resize(kMaxDialAttempts / 2);
  std::vector<DialPath> paths;
  std::vector<udp::endpoint> dialled;  // directly
  for (auto& ep : candidates) {
    if (paths.size() + relayed.size() == kMaxDialAttempts) break;
    paths.push_back({forSocket(ep, local_.address().is_v6()), nullptr});
    dialled.push_back(ep);
  }
  paths.insert(paths.end(), relayed.begin(), relayed.end());
  auto launch = [&](const DialPath& path) {
    auto c = QuicConnection::dial(shared_from_this(), strand_, path.remote, addr.nodeId, alpn,
                                  path.relay);
    c->setStateSignal(group);
    connections_.insert(c);
    attempts.push_back(c);
    c->flush();
  };
  for (auto& path : paths) launch(path);
  std::shared_ptr<RelayedStage> stage;
  if (throughRelay) {
    stage = std::make_shared<RelayedStage>(strand_);
    stage->group = group;
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), stage, addr] { return self->dialThroughRelay(stage, addr); },
        asio::detached);
  }
  // However the dial ends, the relayed half hands over nothing more.
  struct StageEnd {
    std::shared_ptr<RelayedStage> stage;
    ~StageEnd() {
      if (!stage) return;
      stage->over = true;
      if (stage->running) stage->start.notify();
    }
  } stageEnd{stage};
  for (;;) {
    if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
    if (stage) {
      for (auto& path : std::exchange(stage->paths, {})) launch(path);
      // Found meanwhile (the lookup beside the book): tried as well.
      for (auto& ep : candidatesFor(addr)) {
        if (dialled.size() == kMaxDialAttempts) break;
        if (std::find(dialled.begin(), dialled.end(), ep) != dialled.end()) continue;
        dialled.push_back(ep);
        launch({forSocket(ep, local_.address().is_v6()), nullptr});
      }
    }
    std::shared_ptr<QuicConnection> winner;
    bool allFailed = true;
    for (auto& c : attempts) {
      if (c->closeInfoNow() || c->state() == QuicConnection::State::finished) continue;
      allFailed = false;
      if (c->state() == QuicConnection::State::established) {
        winner = c;
        break;
      }
    }
    if (winner) {
      // One connection to the peer: the others, done or still trying, go.
      for (auto& c : attempts)
        if (c != winner) c->close(0, "");
      seekDirectPath(winner, addr);
      if (winner->relay())
        asio::co_spawn(
            strand_,
            [self = shared_from_this(), weak = std::weak_ptr<QuicConnection>(winner), addr] {
              return self->keepRelayToFallBackOn(weak, addr);
            },
            asio::detached);
      co_return winner;
    }
    if (allFailed && stage && stage->running) {
      // Nothing direct left to wait for: the relay without its head start.
      allFailed = false;
      if (!stage->startNow) {
        stage->startNow = true;
        stage->start.notify();
      }
    }
    if (allFailed) {
      auto info = attempts.front()->closeInfoNow().value_or(CloseInfo{});
      for (auto& c : attempts)
        if (auto i = c->closeInfoNow();
            i && i->kind == CloseInfo::Kind::transport && !i->reason.empty() && !i->byPeer) {
          info = *i;  // our own verdict (wrong key, no ALPN) says most
          break;
        }
      log(LogLevel::info, "dial to " + addr.nodeId.shortString() + " failed after " +
                              std::to_string(attempts.size()) + " attempt(s): " + info.describe());
      throw Error(Error::Kind::connect,
                  "could not connect to " + addr.nodeId.shortString() + ": " + info.describe(),
                  info);
    }
    co_await group->wait();
  }
}

asio::awaitable<void> EndpointCore::closeGracefully() {
  if (!closed_) {
    stopTakingWork();
    auto all = connections_;
    for (auto& c : all) c->close(0, "", CloseInfo::Kind::endpointClosed);
    auto deadline = std::chrono::steady_clock::now() + kCloseLinger;
    while (!connections_.empty() && !closedSocket_ && std::chrono::steady_clock::now() < deadline)
      co_await finishedSignal_.wait(deadline);
    // The router's delete, under way since stopTakingWork(): awaited here,
    // where closeNow() would hold up the strand's thread for it.
    auto mapperDeadline = deadline - kCloseLinger + kPortMappingLinger;
    while (portMapper_ && !portMapperDone_ && !closedSocket_ &&
           std::chrono::steady_clock::now() < mapperDeadline)
      co_await finishedSignal_.wait(mapperDeadline);
  }
  closeNow();
}

void EndpointCore::closeNow() {
  stopTakingWork();
  if (closedSocket_) return;
  // The endpoint's own threads end first (all three use the socket): with
  // no batch left with the workers, each connection writes its close here.
  receiver_.stop();
  worker_.stop();
  sendWorker_.stop();
  auto all = connections_;
  for (auto& c : all) c->shutdown();
  connections_.clear();
  byCid_.clear();
  byResetToken_.clear();
  finishedSignal_.notify();
  writeWaiters_.clear();
  stopServers();  // after the connections' last packets, which may go through a relay
  closedSocket_ = true;
  std::error_code ec;
  writeWait_.close(ec);
  socket_.reset();
  // At most one bounded exchange with the router left to wait for.
  portMapper_.reset();
}

void EndpointCore::stopTakingWork() {
  if (closed_) return;
  closed_ = true;
  acceptQueue_.clear();
  acceptSignal_.notify();
  bookSignal_.notify();
  serversSignal_.notify();
  discovery_.reset();
  if (global_) global_->close();
  global_.reset();
  // Deletes the mapping meanwhile, on its own thread.
  if (portMapper_) portMapper_->stop();
  portMappingChanged(std::nullopt);
}

std::vector<udp::endpoint> EndpointCore::localAddresses() const { return addressesOf(local_); }

std::vector<udp::endpoint> EndpointCore::addressesOf(const udp::endpoint& local) {
  std::vector<udp::endpoint> out;
  auto port = local.port();
  if (!local.address().is_unspecified()) {
    out.push_back(normalize(local));
    return out;
  }
  bool v6 = local.address().is_v6();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), port);
    } else if (i->ifa_addr->sa_family == AF_INET6 && v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a(b, sin6->sin6_scope_id);
      out.emplace_back(a, port);
    }
  }
  freeifaddrs(list);
  return out;
}

void EndpointCore::bindSocket(const std::optional<udp::endpoint>& bindAddress) {
  std::error_code ec;
  udp::endpoint at = bindAddress.value_or(udp::endpoint(asio::ip::address_v6::any(), 0));
  udp::socket socket(strand_);
  socket.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) local_ = socket.local_endpoint(ec);
  if (ec) throw Error(Error::Kind::bind, "bind " + addressText(at) + ": " + ec.message());
  // Our own threads read and write the socket. Left in the reactor, each
  // datagram that arrives would also wake the thread sleeping there, for
  // nothing; on loopback the peer's sending thread pays for that wake-up.
  int fd = socket.release(ec);
  if (ec) throw Error(Error::Kind::bind, "bind " + addressText(at) + ": " + ec.message());
  socket_.fd = fd;
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

bool EndpointCore::sendEach(const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                            std::size_t segment) {
  for (std::size_t off = 0; off < size; off += segment) {
    std::size_t n = std::min(segment, size - off);
    if (::sendto(socket_.fd, data + off, n, MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size())) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK))
      return false;  // resending those already sent is harmless
  }
  return true;
}

void EndpointCore::deliver(std::unique_ptr<RxBatch> batch) {
  {
    std::lock_guard lock(readyMutex_);
    ready_.push_back(std::move(batch));
  }
  if (!polling_.exchange(true)) {
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pollReady();
    });
  }
}

void EndpointCore::pollReady() {
  std::deque<std::unique_ptr<RxBatch>> batches;
  {
    std::lock_guard lock(readyMutex_);
    batches.swap(ready_);
  }
  auto now = nowNs();
  if (!batches.empty()) lastBatch_ = now;
  for (auto& batch : batches) {
    if (!closedSocket_) dispatchBatch(*batch);
    receiver_.giveBack(std::move(batch));
  }
  if (!batches.empty()) flushTouched();
  if (closedSocket_) return;
  // Under load the next batch is microseconds away: polling for it costs
  // less than going to sleep and being woken.
  if (spinningPays() && now - lastBatch_ < 200'000) {
    asio::post(strand_, [self = shared_from_this()] { self->pollReady(); });
    return;
  }
  polling_ = false;
  bool more = false;
  {
    std::lock_guard lock(readyMutex_);
    more = !ready_.empty();
  }
  if (more && !polling_.exchange(true))
    asio::post(strand_, [self = shared_from_this()] { self->pollReady(); });
}

void EndpointCore::dispatchBatch(RxBatch& batch) {
  for (std::size_t i = 0; i < batch.datagrams.size(); ++i) {
    auto& d = batch.datagrams[i];
    if (closedSocket_) return;
    // The receiving thread wrote the next plaintext on another core: have
    // it fetched while ngtcp2 reads this packet, not when it copies that one.
    if (i + 1 < batch.datagrams.size()) {
      const auto& next = batch.datagrams[i + 1];
      prefetchForRead(batch.data.data() + next.offset, 64);  // its header
      if (next.opened >= 0) prefetchForRead(batch.plaintext.data() + next.offset, next.length);
    }
    const OpenResult* opened = nullptr;
    const std::uint8_t* plaintext = nullptr;
    if (d.opened >= 0) {
      opened = &batch.results[std::size_t(d.opened)];
      plaintext = batch.plaintext.data() + d.offset;
    }
    if (d.server >= 0) {
      dispatchFromServer(batch, d, opened, plaintext);
      continue;
    }
    dispatch({batch.data.data() + d.offset, d.length}, d.from, batch.ts, opened, plaintext);
  }
}

void EndpointCore::flushTouched() {
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) c->flush();
}

void EndpointCore::publishKeys() {
  if (!opensOnWorker()) return;
  auto map = std::make_shared<OpenKeyMap>();
  for (auto& [cid, c] : byCid_)
    if (c->openKeys()) map->emplace(cid, c->openKeys());
  receiver_.setKeys(std::move(map));
}

void EndpointCore::touch(const std::shared_ptr<QuicConnection>& c) {
  for (auto& t : touched_)
    if (t == c) return;
  touched_.push_back(c);
}

void EndpointCore::dispatch(std::span<const std::uint8_t> packet, const udp::endpoint& from,
                            std::uint64_t ts, const OpenResult* opened,
                            const std::uint8_t* plaintext, const std::shared_ptr<Relay>& via) {
  auto ids = decodePacketIds(packet);
  if (!ids) return;
  if (auto it = byCid_.find(ids->dcid); it != byCid_.end()) {
    auto c = it->second;
    c->receive(packet, from, ts, opened, plaintext, via);
    touch(c);
    return;
  }
  if (ids->needsVersionNegotiation) {
    if (ids->longHeader && packet.size() >= 1200 && replyLimit_.allow()) {
      auto vn = versionNegotiation(*ids);
      if (!vn.empty()) sendPackets(from, vn.data(), vn.size(), vn.size(), via.get());
    }
    return;
  }
  if (ids->longHeader) {
    if (closed_ || packet.size() < 1200 || connections_.size() >= kMaxConnections) return;
    auto c = QuicConnection::acceptFirst(shared_from_this(), strand_, from, packet, via);
    if (!c) return;
    connections_.insert(c);
    c->receive(packet, from, ts, nullptr, nullptr, via);
    touch(c);
    return;
  }
  // A peer that lost our connection answers it with a stateless reset,
  // which ends in the token it gave for the id we sent to (RFC 9000,
  // 10.3.1); the connection checks the token and the path itself.
  if (packet.size() >= kMinResetLength) {
    auto tail = packet.last(NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string_view token(reinterpret_cast<const char*>(tail.data()), tail.size());
    if (auto it = byResetToken_.find(token); it != byResetToken_.end()) {
      auto c = it->second;
      c->receive(packet, from, ts, nullptr, nullptr, via);
      touch(c);
      return;
    }
  }
  if (replyLimit_.allow()) {
    auto reset = statelessReset(resetSecret_, packet);
    if (!reset.empty()) sendPackets(from, reset.data(), reset.size(), reset.size(), via.get());
  }
}

void EndpointCore::dispatchRelayed(std::span<const std::uint8_t> packet, const udp::endpoint& from,
                                   const std::shared_ptr<Relay>& relay) {
  if (closedSocket_ || !relay) return;
  dispatch(packet, from, nowNs(), nullptr, nullptr, relay);
  flushTouched();
}

std::vector<udp::endpoint> EndpointCore::candidatesFor(const NodeAddr& addr) {
  std::vector<udp::endpoint> out;
  auto add = [&](const udp::endpoint& ep) {
    auto n = normalize(ep);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (auto& ep : addr.directAddresses) add(ep);
  for (auto& ep : book_.addressesOf(addr.nodeId)) add(ep);
  return out;
}

void EndpointCore::learn(const NodeId& node, const udp::endpoint& ep) {
  if (node == nodeId()) return;
  book_.learn(node, ep);
  bookSignal_.notify();
}

void EndpointCore::learnFromDiscovery(const NodeId& node, std::vector<udp::endpoint> addresses) {
  if (closed_) return;
  // Oldest first, so that the first announced address ends up in front.
  for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) learn(node, normalize(*it));
}

}  // namespace peernet::detail
