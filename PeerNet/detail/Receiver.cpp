#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <PeerNet/detail/ChannelData.hpp>
#include <PeerNet/detail/Quic.hpp>
#include <PeerNet/detail/Receiver.hpp>
#include <array>
#include <cerrno>
#include <cstring>

namespace peernet::detail {

Receiver::Receiver(std::size_t cidLength, std::function<void(std::unique_ptr<RxBatch>)> deliver)
    : cidLength_(cidLength), deliver_(std::move(deliver)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void Receiver::start(int fd, bool gro, std::size_t helpers) {
  fd_ = fd;
  slot_ = gro ? 65536 : kBatchBytes / kMaxMessages;
  messages_ = kBatchBytes / slot_;
  // Every batch at once, written through: the memory held is the same from
  // the first packet to the last, however a transfer's bursts fall.
  {
    std::lock_guard lock(mutex_);
    while (free_.size() < kBatches) {
      auto b = std::make_unique<RxBatch>();
      b->data.resize(kBatchBytes);
      b->plaintext.resize(kBatchBytes);
      free_.push_back(std::move(b));
    }
    freeCount_.store(free_.size(), std::memory_order_relaxed);
  }
  helpers = std::min(helpers, OpenKeys::kLanes - 1);
  while (helpers_.size() < helpers) helpers_.push_back(std::make_unique<Worker>());
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void Receiver::stop() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  returned_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& h : helpers_) h->stop();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

void Receiver::giveBack(std::unique_ptr<RxBatch> batch) {
  batch->datagrams.clear();
  batch->routes.reset();
  batch->results.clear();
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(batch));
    freeCount_.store(free_.size(), std::memory_order_relaxed);
  }
  returned_.notify_one();
}

void Receiver::setKeys(std::shared_ptr<const OpenKeyMap> keys) {
  std::lock_guard lock(mutex_);
  keys_ = std::move(keys);
}

std::unique_ptr<RxBatch> Receiver::take() {
  std::unique_lock lock(mutex_);
  // Every batch waits for the strand: it hands one back within microseconds,
  // and finding nobody asleep spares it a wake-up call per batch.
  if (free_.empty() && spinningPays()) {
    lock.unlock();
    auto until = nowNs() + 200'000;
    while (freeCount_.load(std::memory_order_relaxed) == 0 && !stopping_ && nowNs() < until)
      relaxCpu();
    lock.lock();
  }
  returned_.wait(lock, [&] { return stopping_ || !free_.empty(); });
  if (stopping_) return nullptr;
  auto b = std::move(free_.back());
  free_.pop_back();
  freeCount_.store(free_.size(), std::memory_order_relaxed);
  return b;
}

void Receiver::waitReadable() {
  // While datagrams are flowing the next ones are usually microseconds away:
  // asking again costs less than sleeping, and spares whoever sends them the
  // wake-up (on loopback that is the peer's strand, in its send call). Idle,
  // ask a few times only, then sleep in poll.
  auto flowing = [&] { return spinningPays() && nowNs() - lastData_ < 200'000; };
  for (int i = 0; !stopping_ && (i < 32 || flowing()); ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return;
    relaxCpu();
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  ::poll(fds, 2, wakeFd_ >= 0 ? -1 : 100);  // stop() wakes it through wakeFd_
}

bool Receiver::fill(RxBatch& batch) {
  std::array<mmsghdr, kMaxMessages> msgs{};
  std::array<iovec, kMaxMessages> iovs{};
  std::array<sockaddr_storage, kMaxMessages> addrs{};
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(int))];
  for (std::size_t i = 0; i < messages_; ++i) {
    iovs[i] = {batch.data.data() + i * slot_, slot_};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n = ::recvmmsg(fd_, msgs.data(), unsigned(messages_), MSG_DONTWAIT, nullptr);
  if (n <= 0) return false;
  batch.routes.reset();
  if (hasRoutes_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    batch.routes = routes_;
  }
  batch.ts = nowNs();
  lastData_ = batch.ts;
  for (int i = 0; i < n; ++i) {
    asio::ip::udp::endpoint from;
    std::memcpy(from.data(), &addrs[i],
                std::min<std::size_t>(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_in6)));
    from.resize(msgs[i].msg_hdr.msg_namelen);
    // Too long for its slot (larger than this endpoint ever sends): the
    // cut-off rest would only fail to open.
    if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    std::size_t len = msgs[i].msg_len;
    std::size_t segment = len;
    for (auto* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
        if (gso > 0) segment = std::size_t(gso);
      }
    }
    std::size_t base = std::size_t(i) * slot_;
    int server = batch.routes ? batch.routes->find(from) : -1;
    for (std::size_t off = 0; off < len; off += segment)
      addDatagram(batch, base + off, std::min(segment, len - off), from, server);
  }
  return true;
}

bool Receiver::isStun(std::span<const std::uint8_t> d) {
  if (d.size() < 20 || d[0] > kLastStunFirstByte) return false;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return false;
  std::size_t length = std::size_t(d[2]) << 8 | d[3];
  return length % 4 == 0 && length + 20 == d.size();
}

void Receiver::addDatagram(RxBatch& batch, std::size_t offset, std::size_t length,
                           const asio::ip::udp::endpoint& from, int server) {
  if (server < 0) {
    // STUN from a peer (punches that open its NAT toward us, keep-alives)
    // has done its work by reaching us. ngtcp2 greases QUIC's fixed bit, so
    // the first byte alone is no proof: the magic cookie and a length that
    // adds up are.
    if (isStun({batch.data.data() + offset, length})) {
      stunDropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    batch.datagrams.push_back({std::uint32_t(offset), std::uint32_t(length), from, -1});
    return;
  }
  // A relayed packet is unwrapped here, to be opened and dispatched like any
  // other; the rest is for the server's client, on the strand.
  const auto& routes = batch.routes->servers[std::size_t(server)];
  if (auto view = parseChannelData({batch.data.data() + offset, length})) {
    if (auto it = routes.channels.find(view->channel); it != routes.channels.end()) {
      batch.datagrams.push_back({std::uint32_t(offset + kChannelDataHeaderSize),
                                 std::uint32_t(view->payload.size()), it->second, -1, server});
      return;
    }
  }
  batch.datagrams.push_back(
      {std::uint32_t(offset), std::uint32_t(length), from, -1, server, /*control=*/true});
}

void Receiver::setRoutes(std::shared_ptr<const RelayRoutes> routes) {
  std::lock_guard lock(mutex_);
  hasRoutes_.store(routes && !routes->servers.empty(), std::memory_order_release);
  routes_ = std::move(routes);
}

void Receiver::openPart(RxBatch& batch, const OpenKeyMap& keys, std::size_t begin, std::size_t end,
                        std::size_t lane) const {
  for (std::size_t i = begin; i < end; ++i) {
    auto& d = batch.datagrams[i];
    const std::uint8_t* p = batch.data.data() + d.offset;
    if (d.control || d.length < 1 + cidLength_ || (p[0] & 0x80)) continue;
    auto it = keys.find(std::string_view(reinterpret_cast<const char*>(p + 1), cidLength_));
    if (it == keys.end()) continue;
    if (it->second->open({p, d.length}, batch.plaintext.data() + d.offset, batch.results[i], lane))
      d.opened = int(i);
  }
}

void Receiver::openShare(std::size_t lane) {
  auto& batch = *opening_;
  const std::size_t n = batch.datagrams.size();
  for (;;) {
    std::size_t begin = nextToOpen_.fetch_add(kOpenGroup, std::memory_order_relaxed);
    if (begin >= n) return;
    openPart(batch, *openingKeys_, begin, std::min(n, begin + kOpenGroup), lane);
  }
}

void Receiver::startOpening(std::unique_ptr<RxBatch> batch) {
  opening_ = std::move(batch);
  {
    std::lock_guard lock(mutex_);
    openingKeys_ = keys_;
  }
  if (!openingKeys_ || openingKeys_->empty()) {
    openingKeys_.reset();
    return;
  }
  opening_->results.resize(opening_->datagrams.size());
  nextToOpen_.store(0, std::memory_order_relaxed);
  // Too few to share: handing them over would cost more than opening them.
  if (opening_->datagrams.size() < 2 * kOpenGroup) return;
  for (std::size_t i = 0; i < helpers_.size(); ++i) {
    helpersOpening_.fetch_add(1, std::memory_order_relaxed);
    bool posted = helpers_[i]->post([this, lane = i + 1] {
      openShare(lane);
      helpersOpening_.fetch_sub(1, std::memory_order_release);
    });
    if (!posted) helpersOpening_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Receiver::finishOpening() {
  if (!opening_) return;
  if (openingKeys_) openShare(0);
  // What is left is a helper's last group: wait for it awake.
  while (helpersOpening_.load(std::memory_order_acquire) != 0) relaxCpu();
  openingKeys_.reset();
  deliver_(std::move(opening_));
}

void Receiver::run() {
  // A batch read goes to the helpers at once; this thread reads the next
  // one, then joins in opening the first and delivers it. Reading and
  // opening overlap, and the helpers do not wait while the socket is read.
  while (!stopping_) {
    // With no batch free, the one being opened goes first: the strand
    // may be waiting for it.
    if (freeCount_.load(std::memory_order_relaxed) == 0) finishOpening();
    auto batch = take();
    if (!batch) return;
    while (!stopping_ && !fill(*batch)) {
      int error = errno;
      finishOpening();             // nothing more came: what did goes on now
      if (error == EBADF) return;  // the socket is gone
      waitReadable();
    }
    if (stopping_) return;
    finishOpening();
    startOpening(std::move(batch));
  }
}

}  // namespace peernet::detail
