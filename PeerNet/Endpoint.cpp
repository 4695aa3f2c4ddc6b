#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/Discovery.hpp>
#include <PeerNet/detail/Opener.hpp>
#include <PeerNet/detail/Prefetch.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <PeerNet/detail/Receiver.hpp>
#include <PeerNet/detail/Sealer.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <PeerNet/detail/Tls.hpp>
#include <PeerNet/detail/Worker.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace peernet {

std::string CloseInfo::describe() const {
  auto withReason = [&](std::string text) {
    if (!reason.empty()) text += ": " + reason;
    return text;
  };
  switch (kind) {
    case Kind::application:
      return withReason(std::string(byPeer ? "closed by peer" : "closed") + " with code " +
                        std::to_string(code));
    case Kind::transport: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
      return withReason(std::string("transport error ") + hex + (byPeer ? " from peer" : ""));
    }
    case Kind::idleTimeout:
      return "idle timeout";
    case Kind::reset:
      return "stateless reset by peer";
    case Kind::endpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

namespace {

using asio::ip::udp;
using detail::QuicConnection;
using detail::StreamState;

constexpr std::size_t kMaxConnections = 4096;
// How long a closing endpoint waits at most for its connections' closing
// periods (three probe timeouts each).
constexpr auto kCloseLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxDialAttempts = 8;
constexpr std::size_t kBookEntriesPerNode = 8;

// A token bucket: `rate` events per second, bursts of `rate`.
class RateLimit {
 public:
  explicit RateLimit(double rate) : rate_(rate), tokens_(rate) {}
  bool allow() {
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double rate_, tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class EndpointCore final : public detail::QuicHost,
                           public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, SecretKey key, std::vector<std::string> alpns,
               std::optional<udp::endpoint> bindAddress, EndpointOptions options)
      : strand_(asio::make_strand(executor)),
        key_(std::move(key)),
        alpns_(std::move(alpns)),
        options_(std::move(options)),
        tls_(key_),
        writeWait_(strand_),
        acceptSignal_(strand_),
        bookSignal_(strand_),
        finishedSignal_(strand_),
        sealer_(worker_, sendWorker_,
                [this](const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                       std::size_t segment) { sendFromSealer(to, data, size, segment); }),
        receiver_(detail::kCidLength,
                  [this](std::unique_ptr<detail::RxBatch> b) { deliver(std::move(b)); }) {
    config_.idleTimeout = options_.idleTimeout;
    config_.keepAlive = options_.keepAlive;
    config_.handshakeTimeout = options_.handshakeTimeout;
    static constexpr char label[] = "peernet stateless reset v1";
    crypto_generichash(resetSecret_.data(), resetSecret_.size(),
                       reinterpret_cast<const unsigned char*>(label), sizeof label - 1,
                       key_.bytes().data(), key_.bytes().size());
    bindSocket(bindAddress);
  }

  void start() {
    // Opening is most of the receiving thread's work: with cores to spare,
    // a helper shares it.
    receiver_.start(socket_.fd, gro_, detail::spinningPays() ? detail::OpenKeys::kLanes - 1 : 0);
    if (options_.localDiscovery) {
      std::weak_ptr<EndpointCore> weak = shared_from_this();
      discovery_ = detail::Discovery::create(
          strand_, key_, options_.discoveryPort, options_.discoveryInterfaces,
          [weak] {
            auto self = weak.lock();
            return self ? self->localAddresses() : std::vector<udp::endpoint>{};
          },
          [weak](const NodeId& node, std::vector<udp::endpoint> addresses) {
            if (auto self = weak.lock()) self->learnFromDiscovery(node, std::move(addresses));
          });
    }
  }

  asio::any_io_executor strand() const { return strand_; }
  const NodeId& nodeId() const { return key_.publicKey(); }

  // QuicHost
  bool sendPackets(const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                   std::size_t segment) override {
    if (closedSocket_) return true;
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

  detail::Sealer* sealer() override { return options_.protectOnWorkers ? &sealer_ : nullptr; }
  bool opensOnWorker() const override { return options_.protectOnWorkers; }

  // On a worker's thread, which may wait: a full socket buffer there holds up
  // one connection's batch, not the strand.
  void sendFromSealer(const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
                      std::size_t segment) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (sendPackets(to, data, size, segment)) return;
      pollfd p{socket_.fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }

  void notifyWhenWritable(std::shared_ptr<QuicConnection> c) override {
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

  void wakeWriteWaiters() {
    writeWaitArmed_ = false;
    auto waiters = std::move(writeWaiters_);
    writeWaiters_.clear();
    for (auto& w : waiters) w->onWritable();
  }

  void addConnectionId(const std::string& cid, std::shared_ptr<QuicConnection> c) override {
    bool keys = c->openKeys() != nullptr;
    byCid_[cid] = std::move(c);
    if (keys) publishKeys();
  }
  void removeConnectionId(const std::string& cid) override {
    byCid_.erase(cid);
    publishKeys();
  }

  void connectionEstablished(std::shared_ptr<QuicConnection> c) override {
    publishKeys();
    if (c->remoteNodeId()) learn(*c->remoteNodeId(), detail::normalize(c->remote()));
    if (c->isServer()) {
      acceptQueue_.push_back(std::move(c));
      acceptSignal_.notify();
    }
  }

  void connectionFinished(std::shared_ptr<QuicConnection> c) override {
    connections_.erase(c);
    if (connections_.empty()) finishedSignal_.notify();
  }

  const std::array<std::uint8_t, 32>& resetSecret() const override { return resetSecret_; }
  const detail::TlsIdentity& tlsIdentity() const override { return tls_; }
  const std::vector<std::string>& alpns() const override { return alpns_; }
  udp::endpoint localEndpoint() const override { return local_; }
  const detail::QuicConfig& config() const override { return config_; }

  // Operations, on the strand.
  asio::awaitable<std::shared_ptr<QuicConnection>> nextIncoming() {
    for (;;) {
      while (!acceptQueue_.empty()) {
        auto c = acceptQueue_.front();
        acceptQueue_.pop_front();
        if (c->state() == QuicConnection::State::established && !c->closeInfoNow()) co_return c;
      }
      if (closed_) co_return nullptr;
      co_await acceptSignal_.wait();
    }
  }

  asio::awaitable<std::shared_ptr<QuicConnection>> dial(const NodeAddr& addr,
                                                        const std::string& alpn) {
    if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
    auto candidates = candidatesFor(addr);
    if (candidates.empty() && discovery_) {
      // Asks again now and then: a multicast datagram may be lost.
      auto now = std::chrono::steady_clock::now();
      auto deadline = now + options_.discoveryWait;
      auto nextQuery = now;
      while (!closed_ && discovery_ && candidates.empty() && now < deadline) {
        if (now >= nextQuery) {
          discovery_->query(addr.nodeId);
          nextQuery = now + std::chrono::milliseconds(500);
        }
        co_await bookSignal_.wait(std::min(deadline, nextQuery));
        candidates = candidatesFor(addr);
        now = std::chrono::steady_clock::now();
      }
    }
    if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
    if (candidates.empty())
      throw Error(Error::Kind::connect, "no address known for node " + addr.nodeId.shortString());
    auto group = std::make_shared<detail::Signal>(strand_);
    std::vector<std::shared_ptr<QuicConnection>> attempts;
    for (auto& ep : candidates) {
      if (attempts.size() == kMaxDialAttempts) break;
      auto c =
          QuicConnection::dial(shared_from_this(), strand_,
                               detail::forSocket(ep, local_.address().is_v6()), addr.nodeId, alpn);
      c->setStateSignal(group);
      connections_.insert(c);
      attempts.push_back(c);
      c->flush();
    }
    for (;;) {
      if (closed_) throw Error(Error::Kind::closed, "endpoint closed");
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
        for (auto& c : attempts)
          if (c != winner) c->close(0, "");
        co_return winner;
      }
      if (allFailed) {
        auto info = attempts.front()->closeInfoNow().value_or(CloseInfo{});
        for (auto& c : attempts)
          if (auto i = c->closeInfoNow();
              i && i->kind == CloseInfo::Kind::transport && !i->reason.empty() && !i->byPeer) {
            info = *i;  // our own verdict (wrong key, no ALPN) says most
            break;
          }
        throw Error(Error::Kind::connect,
                    "could not connect to " + addr.nodeId.shortString() + ": " + info.describe(),
                    info);
      }
      co_await group->wait();
    }
  }

  // Closes every connection, then keeps the socket for their closing period:
  // a close the network loses is sent again when the peer's next packet
  // arrives, where the peer would otherwise wait for its idle timeout.
  asio::awaitable<void> closeGracefully() {
    if (!closed_) {
      stopTakingWork();
      auto all = connections_;
      for (auto& c : all) c->close(0, "", CloseInfo::Kind::endpointClosed);
      auto deadline = std::chrono::steady_clock::now() + kCloseLinger;
      while (!connections_.empty() && !closedSocket_ && std::chrono::steady_clock::now() < deadline)
        co_await finishedSignal_.wait(deadline);
    }
    closeNow();
  }

  void closeNow() {
    stopTakingWork();
    if (closedSocket_) return;
    auto all = connections_;
    for (auto& c : all) c->shutdown();
    connections_.clear();
    byCid_.clear();
    finishedSignal_.notify();
    writeWaiters_.clear();
    receiver_.stop();  // all three use the socket
    worker_.stop();
    sendWorker_.stop();
    closedSocket_ = true;
    std::error_code ec;
    writeWait_.close(ec);
    socket_.reset();
  }

  // No new connections, dials or accepts; the open ones go on.
  void stopTakingWork() {
    if (closed_) return;
    closed_ = true;
    acceptQueue_.clear();
    acceptSignal_.notify();
    bookSignal_.notify();
    discovery_.reset();
  }

  std::vector<udp::endpoint> localAddresses() const {
    std::vector<udp::endpoint> out;
    auto port = local_.port();
    if (!local_.address().is_unspecified()) {
      out.push_back(detail::normalize(local_));
      return out;
    }
    bool v6 = local_.address().is_v6();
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

  std::vector<udp::endpoint> localAddressesCached() const {
    std::lock_guard lock(localMutex_);
    return localCache_;
  }

 private:
  void bindSocket(const std::optional<udp::endpoint>& bindAddress) {
    std::error_code ec;
    udp::endpoint at = bindAddress.value_or(udp::endpoint(asio::ip::address_v6::any(), 0));
    udp::socket socket(strand_);
    socket.open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(at, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) local_ = socket.local_endpoint(ec);
    if (ec) throw Error(Error::Kind::bind, "bind " + detail::addressText(at) + ": " + ec.message());
    // Our own threads read and write the socket. Left in the reactor, each
    // datagram that arrives would also wake the thread sleeping there, for
    // nothing; on loopback the peer's sending thread pays for that wake-up.
    int fd = socket.release(ec);
    if (ec) throw Error(Error::Kind::bind, "bind " + detail::addressText(at) + ": " + ec.message());
    socket_.fd = fd;
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    int one = 1;
    gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    std::lock_guard lock(localMutex_);
    localCache_ = localAddresses();
  }

  bool sendEach(const udp::endpoint& to, const std::uint8_t* data, std::size_t size,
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

  // On the receiving thread: hands a batch to the strand, which keeps
  // polling for more while they come.
  void deliver(std::unique_ptr<detail::RxBatch> batch) {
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

  void pollReady() {
    std::deque<std::unique_ptr<detail::RxBatch>> batches;
    {
      std::lock_guard lock(readyMutex_);
      batches.swap(ready_);
    }
    auto now = detail::nowNs();
    if (!batches.empty()) lastBatch_ = now;
    for (auto& batch : batches) {
      if (!closedSocket_) dispatchBatch(*batch);
      receiver_.giveBack(std::move(batch));
    }
    if (!batches.empty()) flushTouched();
    if (closedSocket_) return;
    // Under load the next batch is microseconds away: polling for it costs
    // less than going to sleep and being woken.
    if (detail::spinningPays() && now - lastBatch_ < 200'000) {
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

  void dispatchBatch(detail::RxBatch& batch) {
    for (std::size_t i = 0; i < batch.datagrams.size(); ++i) {
      auto& d = batch.datagrams[i];
      if (closedSocket_) return;
      // The receiving thread wrote the next plaintext on another core: have
      // it fetched while ngtcp2 reads this packet, not when it copies that one.
      if (i + 1 < batch.datagrams.size()) {
        const auto& next = batch.datagrams[i + 1];
        detail::prefetchForRead(batch.data.data() + next.offset, 64);  // its header
        if (next.opened >= 0)
          detail::prefetchForRead(batch.plaintext.data() + next.offset, next.length);
      }
      const detail::OpenResult* opened = nullptr;
      const std::uint8_t* plaintext = nullptr;
      if (d.opened >= 0) {
        opened = &batch.results[std::size_t(d.opened)];
        plaintext = batch.plaintext.data() + d.offset;
      }
      dispatch({batch.data.data() + d.offset, d.length}, d.from, batch.ts, opened, plaintext);
    }
  }

  void flushTouched() {
    auto touched = std::move(touched_);
    touched_.clear();
    for (auto& c : touched) c->flush();
  }

  // The receiving thread's copy of which connection ids it may open.
  void publishKeys() {
    if (!opensOnWorker()) return;
    auto map = std::make_shared<detail::OpenKeyMap>();
    for (auto& [cid, c] : byCid_)
      if (c->openKeys()) map->emplace(cid, c->openKeys());
    receiver_.setKeys(std::move(map));
  }

  void touch(const std::shared_ptr<QuicConnection>& c) {
    for (auto& t : touched_)
      if (t == c) return;
    touched_.push_back(c);
  }

  void dispatch(std::span<const std::uint8_t> packet, const udp::endpoint& from, std::uint64_t ts,
                const detail::OpenResult* opened = nullptr,
                const std::uint8_t* plaintext = nullptr) {
    auto ids = detail::decodePacketIds(packet);
    if (!ids) return;
    if (auto it = byCid_.find(ids->dcid); it != byCid_.end()) {
      auto c = it->second;
      c->receive(packet, from, ts, opened, plaintext);
      touch(c);
      return;
    }
    if (ids->needsVersionNegotiation) {
      if (ids->longHeader && packet.size() >= 1200 && replyLimit_.allow()) {
        auto vn = detail::versionNegotiation(*ids);
        if (!vn.empty()) sendPackets(from, vn.data(), vn.size(), vn.size());
      }
      return;
    }
    if (ids->longHeader) {
      if (closed_ || packet.size() < 1200 || connections_.size() >= kMaxConnections) return;
      auto c = QuicConnection::acceptFirst(shared_from_this(), strand_, from, packet);
      if (!c) return;
      connections_.insert(c);
      c->receive(packet, from, ts);
      touch(c);
      return;
    }
    if (replyLimit_.allow()) {
      auto reset = detail::statelessReset(resetSecret_, packet);
      if (!reset.empty()) sendPackets(from, reset.data(), reset.size(), reset.size());
    }
  }

  std::vector<udp::endpoint> candidatesFor(const NodeAddr& addr) const {
    std::vector<udp::endpoint> out;
    auto add = [&](const udp::endpoint& ep) {
      auto n = detail::normalize(ep);
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    };
    for (auto& ep : addr.directAddresses) add(ep);
    if (auto it = book_.find(addr.nodeId); it != book_.end())
      for (auto& ep : it->second) add(ep);
    return out;
  }

  void learn(const NodeId& node, const udp::endpoint& ep) {
    if (node == nodeId()) return;
    auto& list = book_[node];
    std::erase(list, ep);
    list.push_front(ep);
    if (list.size() > kBookEntriesPerNode) list.pop_back();
    bookSignal_.notify();
  }

  void learnFromDiscovery(const NodeId& node, std::vector<udp::endpoint> addresses) {
    if (closed_) return;
    // Oldest first, so that the first announced address ends up in front.
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it)
      learn(node, detail::normalize(*it));
  }

  asio::any_io_executor strand_;
  SecretKey key_;
  std::vector<std::string> alpns_;
  EndpointOptions options_;
  detail::QuicConfig config_;
  detail::TlsIdentity tls_;
  std::array<std::uint8_t, 32> resetSecret_{};
  // Outlives the threads that use it.
  struct OwnedFd {
    int fd = -1;
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~OwnedFd() { reset(); }
  } socket_;
  asio::posix::stream_descriptor writeWait_;  // a duplicate of the socket, while waiting to write
  udp::endpoint local_;
  std::atomic<bool> gso_ = true;  // the sealer's thread sends too
  bool gro_ = false;
  bool closed_ = false;
  bool closedSocket_ = false;
  bool writeWaitArmed_ = false;
  std::vector<std::shared_ptr<QuicConnection>> writeWaiters_;
  // Looked up by a view into each packet, without making a string of it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const {
      return std::hash<std::string_view>{}(cid);
    }
  };
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>, CidHash, std::equal_to<>> byCid_;
  std::unordered_set<std::shared_ptr<QuicConnection>> connections_;
  std::deque<std::shared_ptr<QuicConnection>> acceptQueue_;
  detail::Signal acceptSignal_;
  std::unordered_map<NodeId, std::deque<udp::endpoint>> book_;
  detail::Signal bookSignal_;
  detail::Signal finishedSignal_;  // the last connection finished
  std::unique_ptr<detail::Discovery> discovery_;
  std::mutex readyMutex_;
  std::deque<std::unique_ptr<detail::RxBatch>> ready_;
  std::atomic<bool> polling_ = false;
  std::uint64_t lastBatch_ = 0;
  std::vector<std::shared_ptr<QuicConnection>> touched_;
  RateLimit replyLimit_{200};
  mutable std::mutex localMutex_;
  std::vector<udp::endpoint> localCache_;
  detail::Sealer sealer_;
  // Last: their threads end before anything they use goes (the sealing
  // worker's before the sending one's, which it posts to).
  detail::Worker sendWorker_;
  detail::Worker worker_;
  detail::Receiver receiver_;
};

// The application's handles. Dropping the last handle of a connection (the
// connection itself and its streams) closes it with code 0; dropping the
// endpoint handle (and every connection) closes the endpoint.
class EndpointImpl;

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<Endpoint> endpoint, asio::any_io_executor strand,
                 std::shared_ptr<QuicConnection> q)
      : endpoint_(std::move(endpoint)),
        strand_(std::move(strand)),
        q_(std::move(q)),
        remote_(*q_->remoteNodeId()),
        alpn_(q_->alpn()) {}

  ~ConnectionImpl() override {
    asio::post(strand_, [q = q_] { q->close(0, ""); });
  }

  const NodeId& remoteNodeId() const override { return remote_; }
  const std::string& alpn() const override { return alpn_; }

  asio::awaitable<BiStream> openBi() override {
    auto body = [self = shared_from_this()]() -> asio::awaitable<BiStream> {
      auto s = co_await self->q_->openBi();
      co_return self->wrap(std::move(s));
    };
    return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }

  asio::awaitable<BiStream> acceptBi() override {
    auto body = [self = shared_from_this()]() -> asio::awaitable<BiStream> {
      auto s = co_await self->q_->acceptBi();
      co_return self->wrap(std::move(s));
    };
    return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    q_->noteClosing(CloseInfo{CloseInfo::Kind::application, false, code, std::string(reason)});
    asio::post(strand_, [q = q_, code, r = std::string(reason)] { q->close(code, r); });
  }

  asio::awaitable<CloseInfo> closed() override {
    auto body = [q = q_]() -> asio::awaitable<CloseInfo> {
      for (;;) {
        if (auto& info = q->closeInfoNow()) co_return *info;
        if (q->state() == QuicConnection::State::finished)
          co_return CloseInfo{CloseInfo::Kind::endpointClosed, false, 0, ""};
        auto signal = q->stateSignal();
        co_await signal->wait();
      }
    };
    return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }

  std::optional<CloseInfo> closeInfo() const override { return q_->closeInfo(); }
  std::vector<PathInfo> paths() const override { return q_->paths(); }

  const asio::any_io_executor& strand() const { return strand_; }
  QuicConnection& quic() const { return *q_; }

 private:
  BiStream wrap(std::shared_ptr<StreamState> s);

  std::shared_ptr<Endpoint> endpoint_;
  asio::any_io_executor strand_;
  std::shared_ptr<QuicConnection> q_;
  NodeId remote_;
  std::string alpn_;
};

class SendStreamImpl final : public SendStream,
                             public std::enable_shared_from_this<SendStreamImpl> {
 public:
  SendStreamImpl(std::shared_ptr<ConnectionImpl> owner, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}
  ~SendStreamImpl() override {
    // A stream dropped without finish() or reset() ends cleanly.
    auto owner = owner_;
    auto s = s_;
    asio::post(owner->strand(), [owner, s] {
      if (!s->finQueued && !s->txError) owner->quic().queueFin(*s);
    });
  }

  asio::awaitable<void> writeAll(std::span<const std::uint8_t> data) override {
    if (data.size() >= kCallerCopies) return writeLarge(data);
    auto body = [self = shared_from_this(), data]() -> asio::awaitable<void> {
      co_await self->owner_->quic().write(*self->s_, data);
    };
    return asio::co_spawn(owner_->strand(), std::move(body), asio::use_awaitable);
  }

  asio::awaitable<void> finish() override {
    auto body = [self = shared_from_this()]() -> asio::awaitable<void> {
      co_await self->owner_->quic().finish(*self->s_);
    };
    return asio::co_spawn(owner_->strand(), std::move(body), asio::use_awaitable);
  }

  void reset(std::uint64_t code) override {
    asio::post(owner_->strand(),
               [owner = owner_, s = s_, code] { owner->quic().resetStream(s, code); });
  }

 private:
  // From this size on, the caller's thread copies the bytes into the stream's
  // buffers, so that the strand spends its time on packets.
  static constexpr std::size_t kCallerCopies = 64 * 1024;

  asio::awaitable<void> writeLarge(std::span<const std::uint8_t> data) {
    auto self = shared_from_this();
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t want = data.size() - done;
      auto reserve = [self, want]() -> asio::awaitable<QuicConnection::WriteReservation> {
        co_return co_await self->owner_->quic().reserveWrite(*self->s_, want);
      };
      auto r = co_await asio::co_spawn(owner_->strand(), std::move(reserve), asio::use_awaitable);
      std::size_t left = r.bytes;
      for (auto& chunk : r.chunks) {
        std::size_t n = std::min(left, chunk.capacity());
        chunk.insert(chunk.end(), data.data() + done, data.data() + done + n);
        done += n;
        left -= n;
      }
      if (done < data.size()) {
        // Handed over without waiting: the next reservation runs after it on
        // the strand and fails as it would have. One wake-up of this thread
        // per step instead of two.
        asio::post(owner_->strand(), [self, r = std::move(r)]() mutable {
          try {
            self->owner_->quic().appendWrite(*self->s_, std::move(r));
          } catch (const Error&) {
          }
        });
        continue;
      }
      auto append = [self, r = std::move(r)]() mutable -> asio::awaitable<void> {
        self->owner_->quic().appendWrite(*self->s_, std::move(r));
        co_return;
      };
      co_await asio::co_spawn(owner_->strand(), std::move(append), asio::use_awaitable);
    }
  }

  std::shared_ptr<ConnectionImpl> owner_;
  std::shared_ptr<StreamState> s_;
};

class RecvStreamImpl final : public RecvStream,
                             public std::enable_shared_from_this<RecvStreamImpl> {
 public:
  RecvStreamImpl(std::shared_ptr<ConnectionImpl> owner, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}
  ~RecvStreamImpl() override {
    asio::post(owner_->strand(), [owner = owner_, s = s_] {
      if (!s->rxFin && !s->rxError) owner->quic().stopStream(s, 0);
    });
  }

  asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> out) override {
    // Buffered bytes are copied here, on the reader's thread: the strand
    // has packets to read, and a reader waiting for its turn there would
    // hold up the whole stream. The strand only says when there are some.
    for (;;) {
      bool report = false;
      if (auto n = QuicConnection::takeBuffered(*s_, out, report)) {
        if (report)
          asio::post(owner_->strand(),
                     [owner = owner_, s = s_] { owner->quic().reportConsumed(*s); });
        co_return *n;
      }
      auto body = [self = shared_from_this(),
                   out]() -> asio::awaitable<std::optional<std::size_t>> {
        co_return co_await self->owner_->quic().awaitReadable(*self->s_, out);
      };
      auto arrived =
          co_await asio::co_spawn(owner_->strand(), std::move(body), asio::use_awaitable);
      if (arrived) co_return *arrived;
    }
  }

  asio::awaitable<std::vector<std::uint8_t>> read(std::size_t max) override {
    std::vector<std::uint8_t> out(std::min<std::size_t>(max, 1 << 20));
    out.resize(co_await readSome(out));
    co_return out;
  }

  asio::awaitable<void> readExact(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      auto n = co_await readSome(out.subspan(done));
      if (n == 0)
        throw Error(Error::Kind::finishedEarly, "stream finished after " + std::to_string(done) +
                                                    " of " + std::to_string(out.size()) + " bytes");
      done += n;
    }
  }

  void stop(std::uint64_t code) override {
    asio::post(owner_->strand(),
               [owner = owner_, s = s_, code] { owner->quic().stopStream(s, code); });
  }

 private:
  std::shared_ptr<ConnectionImpl> owner_;
  std::shared_ptr<StreamState> s_;
};

BiStream ConnectionImpl::wrap(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  return BiStream{std::make_shared<SendStreamImpl>(self, s),
                  std::make_shared<RecvStreamImpl>(self, s)};
}

class EndpointImpl final : public Endpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~EndpointImpl() override {
    asio::post(core_->strand(), [core = core_] { core->closeNow(); });
  }

  const NodeId& nodeId() const override { return core_->nodeId(); }

  asio::awaitable<std::shared_ptr<Connection>> accept() override {
    auto body = [self = shared_from_this()]() -> asio::awaitable<std::shared_ptr<Connection>> {
      auto q = co_await self->core_->nextIncoming();
      if (!q) co_return nullptr;
      co_return std::make_shared<ConnectionImpl>(self, self->core_->strand(), std::move(q));
    };
    return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
  }

  asio::awaitable<std::shared_ptr<Connection>> connect(NodeAddr addr, std::string alpn) override {
    auto body = [self = shared_from_this(), addr = std::move(addr),
                 alpn = std::move(alpn)]() -> asio::awaitable<std::shared_ptr<Connection>> {
      auto q = co_await self->core_->dial(addr, alpn);
      co_return std::make_shared<ConnectionImpl>(self, self->core_->strand(), std::move(q));
    };
    return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
  }

  std::vector<udp::endpoint> localAddresses() const override {
    return core_->localAddressesCached();
  }

  asio::awaitable<void> close() override {
    auto body = [core = core_]() -> asio::awaitable<void> { co_await core->closeGracefully(); };
    return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
  }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

asio::awaitable<std::shared_ptr<Endpoint>> Endpoint::bind(
    asio::any_io_executor executor, SecretKey secretKey, std::vector<std::string> alpns,
    std::optional<asio::ip::udp::endpoint> bindAddress, EndpointOptions options) {
  std::shared_ptr<EndpointCore> core;
  std::exception_ptr error;
  try {
    core = std::make_shared<EndpointCore>(executor, std::move(secretKey), std::move(alpns),
                                          bindAddress, std::move(options));
  } catch (const Error&) {
    error = std::current_exception();
  } catch (const std::exception& e) {
    error = std::make_exception_ptr(Error(Error::Kind::bind, e.what()));
  }
  auto strand = core ? core->strand() : executor;
  auto body = [core, error]() -> asio::awaitable<std::shared_ptr<Endpoint>> {
    if (error) std::rethrow_exception(error);
    core->start();
    co_return std::make_shared<EndpointImpl>(core);
  };
  return asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace peernet
