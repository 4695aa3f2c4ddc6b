/*
 * Drives a TurnClient, which does no I/O itself, over a UDP socket and relays packets to peers
 * through its server. Calls on the strand change the client under mutex_ and then run pump(),
 * which sends what the client queued, handles its events and arms the one timer; that timer runs
 * pump() again. send() may come from another thread, so it picks the channel or builds the
 * indications under the same mutex and makes its system calls after releasing it. Once stop() has
 * set stopped_, pump() and send() do nothing more.
 */
#include <sys/socket.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/ChannelData.hpp>
#include <PeerNet/detail/TurnRelay.hpp>
#include <array>
#include <cerrno>

namespace peernet::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Our reflexive address can change with the NAT in front of us; and a NAT
// forgets a mapping that carried nothing for 30 s (Linux's least), after
// which the server could no longer reach us, or (a NAT that picks a new port
// each time) would no longer know us.
constexpr auto kBindingEvery = std::chrono::seconds(20);
// Asked for more often (checkReflexive), at most this often.
constexpr auto kBindingAtMost = std::chrono::seconds(2);
// Bounds both the stack arrays in send() and the datagrams handed to one sendmmsg call.
constexpr std::size_t kSendBatch = 64;

bool socketFull() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// Members are initialized in the order the class declares them: serverForSocket_ has to read
// setup.client.server before client_ moves setup.client away, and timer_ and readySignal_ need
// strand_ to be set already.
TurnRelay::TurnRelay(asio::any_io_executor strand, Setup setup)
    : strand_(std::move(strand)),
      via_(std::move(setup.via)),
      allocate_(setup.allocate),
      fd_(setup.fd),
      serverForSocket_(forSocket(normalize(setup.client.server), setup.v6Socket)),
      changed_(std::move(setup.changed)),
      log_(std::move(setup.log)),
      timer_(strand_),
      readySignal_(strand_),
      client_(std::move(setup.client)) {}

TurnRelay::~TurnRelay() = default;

void TurnRelay::start() {
  auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    client_.requestBinding(now);
    if (allocate_) client_.allocate(now);
    lastBinding_ = now;
    nextBinding_ = now + kBindingEvery;
  }
  // pump() locks mutex_ itself and std::mutex is not recursive, so the scope above must end first;
  // the other callers do the same.
  pump();
}

void TurnRelay::stop() {
  std::vector<std::vector<std::uint8_t>> out;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    client_.close(Clock::now());
    // Taken here because pump() returns at once when stopped_ is set, so the release request would
    // otherwise never leave.
    out = client_.takeOutgoing();
    stopped_ = true;
  }
  for (auto& d : out) sendToServer(d.data(), d.size());
  timer_.cancel();
  // Wakes the coroutines waiting in ready(), which then see stopped_ and need not sit out their
  // deadline.
  readySignal_.notify();
}

TurnClient::Incoming TurnRelay::receive(std::span<const std::uint8_t> datagram) {
  TurnClient::Incoming in;
  {
    std::lock_guard lock(mutex_);
    // The default Incoming reads as dropped with Drop::none, so a caller finds no payload in it.
    if (stopped_) return in;
    in = client_.receive(datagram, Clock::now());
  }
  pump();
  return in;
}

void TurnRelay::prepare(const asio::ip::udp::endpoint& peer) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || client_.channelFor(peer)) return;
    client_.bindChannel(peer, Clock::now());
  }
  pump();
}

void TurnRelay::permit(const asio::ip::address& peer) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    client_.permit(peer, Clock::now());
  }
  pump();
}

void TurnRelay::checkReflexive() {
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    // With the last request at 10 s, a call at 11 s does nothing; one at 12 s asks and moves the
    // next periodic request to 32 s.
    if (stopped_ || now - lastBinding_ < kBindingAtMost) return;
    lastBinding_ = now;
    client_.requestBinding(now);
    nextBinding_ = now + kBindingEvery;
  }
  pump();
}

asio::awaitable<bool> TurnRelay::ready(asio::ip::udp::endpoint peer, Clock::time_point deadline) {
  peer = normalize(peer);
  for (;;) {
    bool bound = false, permitted = false, allocated = false;
    {
      std::lock_guard lock(mutex_);
      bound = client_.channelFor(peer).has_value();
      permitted = client_.permitted(peer.address());
      allocated = !stopped_ && client_.state() == TurnClient::State::allocated;
    }
    if (bound) co_return true;
    // Does not wait for an allocation still in progress: that gives false at once, as does a lost
    // one or stop().
    if (!allocated) co_return false;
    if (Clock::now() >= deadline) co_return permitted;
    // The signal fires for any batch of events, not just this peer's, so the loop checks
    // everything again. The mutex is not held across the wait, or pump() could not make progress.
    co_await readySignal_.wait(deadline);
  }
}

void TurnRelay::pump(bool timeout) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<TurnClient::Event> events;
  std::optional<TurnClient::TimePoint> next;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto now = Clock::now();
    if (timeout) {
      // The timer may have fired for the periodic Binding alone, so the client's own deadline is
      // checked separately.
      if (auto due = client_.nextTimeout(); due && *due <= now) client_.onTimeout(now);
      if (nextBinding_ <= now) {
        client_.requestBinding(now);
        lastBinding_ = now;
        nextBinding_ = now + kBindingEvery;
      }
    }
    out = client_.takeOutgoing();
    events = client_.takeEvents();
    next = client_.nextTimeout();
    // One timer serves both: with a retransmission due in 0.5 s and a Binding in 20 s, it is set
    // for 0.5 s. From here on next has a value.
    if (!next || nextBinding_ < *next) next = nextBinding_;
    for (auto& e : events)
      if (e.kind == TurnClient::Event::Kind::allocated) relayed_ = e.address;
  }
  // The result is ignored: a request that does not get out is sent again by the client's
  // retransmission.
  for (auto& d : out) sendToServer(d.data(), d.size());

  using Kind = TurnClient::Event::Kind;
  bool changed = false;
  for (auto& e : events) {
    switch (e.kind) {
      case Kind::allocated:
        if (log_)
          log_(LogLevel::info, "relay " + describe() + ": allocated " + addressText(e.address));
        changed = true;
        break;
      case Kind::reflexive:
        if (log_) log_(LogLevel::info, "server " + via_ + " sees us at " + addressText(e.address));
        changed = true;
        break;
      case Kind::failed:
        if (log_) log_(LogLevel::warning, "relay " + describe() + " lost: " + e.text);
        changed = true;
        break;
      case Kind::closed:
        changed = true;
        break;
      case Kind::channelBound:
        changed = true;  // the receiving thread unwraps its ChannelData
        break;
      case Kind::permissionFailed:
      case Kind::channelFailed:
        if (log_) log_(LogLevel::warning, e.text);
        break;
      case Kind::bindingFailed:
        if (log_) log_(LogLevel::debug, e.text);
        break;
      case Kind::permitted:
        break;
    }
  }
  if (!events.empty()) readySignal_.notify();
  arm(next);
  // Runs last and without the mutex, so the callback may call state(), channels() or even stop(),
  // which then cancels the timer armed just above. A batch of several changes gives one call.
  if (changed && changed_) changed_();
}

void TurnRelay::arm(std::optional<TurnClient::TimePoint> at) {
  // Setting the same time again would only cancel and restart the wait.
  if (!at || at == armedFor_) return;
  armedFor_ = at;
  timer_.expires_at(*at);
  // The handler holds a weak pointer, so a pending timer does not keep the relay alive. Moving the
  // expiry or stop() cancels the wait, which arrives here as an error and is ignored.
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      // Cleared before pump(), or arm() could take a deadline equal to the expired one as already
      // set and leave no timer running.
      self->armedFor_.reset();
      self->pump(true);
    }
  });
}

bool TurnRelay::sendToServer(const std::uint8_t* data, std::size_t size) {
  auto n = ::sendto(fd_, data, size, MSG_DONTWAIT, serverForSocket_.data(),
                    socklen_t(serverForSocket_.size()));
  // False only when the socket's buffer is full and trying later makes sense; any other error
  // counts as sent, that is, as a lost datagram.
  return n >= 0 || !socketFull();
}

TurnClient::State TurnRelay::state() const {
  std::lock_guard lock(mutex_);
  return client_.state();
}

std::optional<asio::ip::udp::endpoint> TurnRelay::reflexive() const {
  std::lock_guard lock(mutex_);
  return client_.reflexiveAddress();
}

std::unordered_map<std::uint16_t, asio::ip::udp::endpoint> TurnRelay::channels() const {
  std::lock_guard lock(mutex_);
  // Copied while locked, since the client's map can change as soon as the mutex is released.
  const auto& all = client_.channels();
  return {all.begin(), all.end()};
}

asio::ip::udp::endpoint TurnRelay::relayedAddress() const {
  std::lock_guard lock(mutex_);
  // Written only by pump() when an allocation succeeds, so it keeps the last address after that
  // allocation is lost, and is a default endpoint before the first.
  return relayed_;
}

bool TurnRelay::send(const asio::ip::udp::endpoint& rawPeer, const std::uint8_t* data,
                     std::size_t size, std::size_t segment) {
  // With a segment of 0 the loops below would never advance.
  if (segment == 0) return true;
  auto peer = normalize(rawPeer);
  std::optional<std::uint16_t> channel;
  std::vector<std::vector<std::uint8_t>> indications;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || client_.state() != TurnClient::State::allocated) return true;  // lost
    channel = client_.channelFor(peer);
    if (!channel) {
      // Before its channel: Send indications, if it has a permission.
      for (std::size_t off = 0; off < size; off += segment) {
        // Cuts the buffer as the ChannelData path does: 3000 bytes in segments of 1200 give 1200,
        // 1200 and 600. All are wrapped before the first is sent, so a refusal here sends nothing.
        auto w = client_.wrap(peer, {data + off, std::min(segment, size - off)});
        if (!w) return true;  // no permission: lost, as QUIC sees it
        indications.push_back(std::move(*w));
      }
    }
  }
  if (!channel) {
    for (auto& d : indications)
      if (!sendToServer(d.data(), d.size())) return false;
    return true;
  }
  // ChannelData: our 4 bytes, then the sealed packet as it is; no GSO, as
  // each datagram has a header of its own.
  std::array<std::array<std::uint8_t, kChannelDataHeaderSize>, kSendBatch> headers;
  std::array<iovec, 2 * kSendBatch> iov;
  std::array<mmsghdr, kSendBatch> msgs;
  // Each pass sends one batch; 100 segments go as 64 and then 36.
  for (std::size_t off = 0; off < size;) {
    std::size_t count = 0;
    for (; count < kSendBatch && off < size; ++count) {
      auto n = std::min(segment, size - off);
      headers[count] = channelDataHeader(*channel, n);
      // Two pieces per message, header and payload, spare a copy of the packet. The kernel reads
      // them through these pointers, so headers and data must stay unchanged until sendmmsg
      // returns.
      iov[2 * count] = {headers[count].data(), headers[count].size()};
      iov[2 * count + 1] = {const_cast<std::uint8_t*>(data + off), n};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name =
          const_cast<void*>(static_cast<const void*>(serverForSocket_.data()));
      msgs[count].msg_hdr.msg_namelen = socklen_t(serverForSocket_.size());
      msgs[count].msg_hdr.msg_iov = &iov[2 * count];
      msgs[count].msg_hdr.msg_iovlen = 2;
      off += n;
    }
    for (std::size_t sent = 0; sent < count;) {
      int n = ::sendmmsg(fd_, msgs.data() + sent, unsigned(count - sent), MSG_DONTWAIT);
      if (n < 0) {
        if (socketFull()) return false;  // those already sent may go twice: harmless
        break;                           // EPERM, ENOBUFS...: lost, QUIC recovers
      }
      // sendmmsg may take only the first few messages; the loop goes on with the rest. After a
      // hard error only this batch's remainder is given up, and the next batch is still tried.
      sent += std::size_t(n);
    }
  }
  return true;
}

}  // namespace peernet::detail
