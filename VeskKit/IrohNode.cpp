/*
 * Runs a peer-to-peer node: it binds an endpoint, accepts and dials connections, and keeps at most
 * one control channel per peer. start() binds and launches the accept loop, which gives each
 * connection a job of its own; a control connection becomes a channel with a read loop that emits
 * events, and a transfer connection is matched to a waiter left by expectTransfer(). The maps of
 * channels and waiters are touched on the node's strand. Other operations can run at every
 * co_await, so code checks shutDown_, channel ids or waiter serials again after waiting.
 * shutdown() is final.
 */
#include <VeskKit/ALPN.hpp>
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/ConnectionPaths.hpp>
#include <VeskKit/FrameBuffer.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/VeskError.hpp>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <charconv>
#include <chrono>

namespace vesk {

namespace {

// What one read of a control channel asks for.
constexpr std::size_t controlReadBytes = 4 * 1024;

// The endpoint's lines, under a category of their own; its step-by-step
// ones only while the log takes debug lines.
void logFromEndpoint(peernet::LogLevel level, std::string_view line) {
  constexpr std::string_view category = "PeerNet";
  switch (level) {
    case peernet::LogLevel::debug:
      if (Logger::shared().debugEnabled()) Logger::shared().log(category, LogLevel::debug, line);
      return;
    case peernet::LogLevel::info:
      return Logger::shared().log(category, LogLevel::info, line);
    case peernet::LogLevel::warning:
      return Logger::shared().log(category, LogLevel::notice, line);
    case peernet::LogLevel::error:
      return Logger::shared().log(category, LogLevel::error, line);
  }
}

// How long shutdown() waits for the endpoint to close.
constexpr auto endpointCloseBound = std::chrono::seconds(1);

// A job of the node that holds it weakly until it starts, then strongly until
// it ends. `work` is a plain callable returning the job's awaitable, so the
// coroutine's state lives in the awaitable's frame, not in a lambda.
template <class Work>
Job spawnNodeJob(const IrohNode::Strand& strand, std::weak_ptr<IrohNode> node, Work work) {
  auto body = [node = std::move(node),
               work = std::move(work)](CancellationToken token) -> asio::awaitable<void> {
    auto self = node.lock();
    // If the node is gone before the job starts, `work` is dropped unrun, together with whatever
    // it captured, such as a connection.
    if (!self) co_return;
    // The strong pointer is moved into the work's own frame, so it is released when that frame is
    // destroyed.
    auto running = work(std::move(self), token);
    co_await std::move(running);
  };
  return Job::spawn(strand, std::move(body));
}

std::shared_ptr<Clock> clockOrSystem(std::shared_ptr<Clock> clock,
                                     const asio::any_io_executor& executor) {
  if (clock) return clock;
  return std::make_shared<SystemClock>(executor);
}

EndpointBinder binderOrLibrary(EndpointBinder bind) {
  if (bind) return bind;
  return [](asio::any_io_executor executor, peernet::SecretKey secretKey,
            std::vector<std::string> alpns, std::optional<asio::ip::udp::endpoint> bindAddress,
            peernet::EndpointOptions options) {
    return peernet::Endpoint::bind(std::move(executor), std::move(secretKey), std::move(alpns),
                                   bindAddress, options);
  };
}

bool isLocalClose(const std::exception_ptr& error) {
  try {
    // An exception_ptr can only be examined by rethrowing it. `error` must not be null.
    std::rethrow_exception(error);
  } catch (const peernet::Error& e) {
    return e.kind() == peernet::Error::Kind::closed;
  } catch (...) {
    // Any other failure is not our own close; the caller reports it.
  }
  return false;
}

// Log lines show node ids by their first 12 characters.
std::string shortId(const std::string& nodeId) { return nodeId.substr(0, 12); }

template <class... Args>
void log(LogLevel level, std::string_view pattern, const Args&... args) {
  Logger::shared().log(level, pattern, args...);
}

}  // namespace

IrohNode::IrohNode(asio::any_io_executor executor, NodeIdentity identity,
                   std::vector<std::string> alpns, std::optional<std::string> bindAddr,
                   IrohNodeOptions options)
    : SerializedComponent(executor),
      identity_(std::move(identity)),
      alpns_(std::move(alpns)),
      bindAddr_(std::move(bindAddr)),
      clock_(clockOrSystem(std::move(options.clock), executor)),
      endpointOptions_(options.endpoint),
      bind_(binderOrLibrary(std::move(options.bind))) {
  // Incoming handshakes that fail reach the accept loop as errors, which it
  // reports; the endpoint keeps a flood of them down to one a second.
  endpointOptions_.reportFailedHandshakes = true;
  // A log function supplied in the options is kept; only a missing one is filled in.
  if (!endpointOptions_.log) endpointOptions_.log = logFromEndpoint;
}

// Jobs keep the node alive while they run, so a node is destroyed only once
// nothing runs for it; a consumer still waiting then sees the end.
IrohNode::~IrohNode() { events_.finish(); }

// ---------------------------------------------------------------------------
// Lifecycle

asio::awaitable<void> IrohNode::start() {
  // The node must be owned by a shared_ptr, or shared_from_this() throws. The captured pointer
  // keeps it alive until the coroutine has ended.
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<void> {
    // A start() that finds another one binding waits for it.
    while (self->binding_ && !self->endpoint_) {
      // A copy is taken because the start() that binds resets the member before it completes. If
      // that bind failed, binding_ and endpoint_ are both empty, the loop ends and this call tries
      // a bind of its own.
      auto binding = *self->binding_;
      co_await binding.wait();
    }
    // Starting a started node does nothing.
    if (self->endpoint_) co_return;
    if (self->shutDown_) throw VeskError::transport("bind failed: the node has been shut down");

    // Stays empty without a configured address, which leaves the choice to the binder.
    std::optional<asio::ip::udp::endpoint> address;
    if (self->bindAddr_) {
      address = parseSocketAddress(*self->bindAddr_);
      if (!address) {
        throw VeskError::transport("bind failed: not a socket address: \"" + *self->bindAddr_ +
                                   "\"");
      }
    }

    Completion<void> bound;
    // Set before the first wait of the bind, so that a second start() arriving meanwhile finds it
    // and does not bind another endpoint.
    self->binding_ = bound;
    std::shared_ptr<peernet::Endpoint> endpoint;
    std::exception_ptr failure;
    try {
      auto binding = self->bind_(self->strand().get_inner_executor(), self->identity_.key(),
                                 self->alpns_, address, self->endpointOptions_);
      endpoint = co_await std::move(binding);
    } catch (...) {
      // Kept for later instead of handled here, so that the two steps after the handler run on
      // success and failure alike and no waiting start() is left hanging.
      failure = std::current_exception();
    }
    // Reset before completing: a woken start() loops while this is set and no endpoint is there,
    // so it must not find the finished one again.
    self->binding_.reset();
    bound.complete();
    if (failure) {
      log(LogLevel::error, "node %{public}s: bind failed: %{public}s", shortId(self->nodeId()),
          errorText(failure));
      throw VeskError::transport("bind failed: " + errorText(failure));
    }

    if (self->shutDown_) {
      // shutdown() ran while we were binding: this endpoint belongs to nobody.
      auto closing = [endpoint]() -> asio::awaitable<void> { co_await endpoint->close(); };
      // co_spawn keeps the lambda, and with it the endpoint, until the close has ended; start()
      // fails at once without waiting for it.
      asio::co_spawn(self->strand().get_inner_executor(), std::move(closing), asio::detached);
      throw VeskError::transport("bind failed: the node has been shut down");
    }

    self->endpoint_ = endpoint;
    {
      std::string addresses;
      for (const auto& address : endpoint->localAddresses()) {
        if (!addresses.empty()) addresses += ", ";
        addresses += socketAddressText(address);
      }
      log(LogLevel::info, "node %{public}s listening on %{public}s", shortId(self->nodeId()),
          addresses);
    }
    // The loop is handed the endpoint itself rather than reading endpoint_, which shutdown()
    // clears while the loop may still be waiting in accept().
    self->acceptTask_ =
        spawnNodeJob(self->strand(), self->weak_from_this(),
                     [endpoint](std::shared_ptr<IrohNode> node, CancellationToken token) {
                       return acceptLoop(std::move(node), endpoint, token);
                     });
  });
}

asio::awaitable<void> IrohNode::shutdown() {
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<void> {
    // Set before anything is torn down. A bind, a dial or an incoming control stream that is still
    // in progress checks it on resuming and closes what it obtained instead of installing it.
    self->shutDown_ = true;
    if (self->acceptTask_) {
      self->acceptTask_->cancel();
      self->acceptTask_.reset();
    }

    // The map is emptied before any connection is closed. A read loop that ends because of the
    // close then finds no channel in endChannel(), so shutting down produces no offline event for
    // each peer.
    auto channels = std::exchange(self->control_, {});
    for (auto& [peer, channel] : channels) {
      channel.reader.cancel();
      channel.connection->close(closeNormal, "");
    }

    // Taken out before they are failed, so a timer or a cancellation that fires later finds no
    // entry in failWaiter() and does nothing.
    auto waiters = std::exchange(self->transferWaiters_, {});
    for (auto& [transferId, waiter] : waiters) {
      waiter.continuation.fail(VeskError::transferCancelled());
    }

    // Cleared before the wait, so that nothing started meanwhile uses an
    // endpoint that is closing.
    if (auto endpoint = std::exchange(self->endpoint_, nullptr)) {
      // The close and a timer race; the first to finish ends the wait, and a
      // close that fails leaves it to the timer. The close is never
      // cancelled: it runs to its end on its own.
      Completion<void> ended;
      auto closing = [endpoint, ended]() -> asio::awaitable<void> {
        try {
          co_await endpoint->close();
          ended.complete();
        } catch (...) {
          // The timer ends the wait; the node is going away either way.
          log(LogLevel::notice, "closing the endpoint failed: %{public}s",
              errorText(std::current_exception()));
        }
      };
      asio::co_spawn(self->strand().get_inner_executor(), std::move(closing), asio::detached);
      // The timer holds the clock alone and not the node, so it does not prolong the node's life.
      auto clock = self->clock_;
      auto bound = [clock, ended](CancellationToken token) -> asio::awaitable<void> {
        auto sleeping = clock->sleep(endpointCloseBound, token);
        co_await std::move(sleeping);
        ended.complete();
      };
      auto timer = Job::spawn(self->strand().get_inner_executor(), std::move(bound));
      // Ends when either side completes `ended`: a close that takes 200 ms ends the wait after 200
      // ms, one that hangs is given up after the one-second bound.
      co_await ended.wait();
      timer.cancel();
    }
    log(LogLevel::info, "node %{public}s shut down", shortId(self->nodeId()));

    // Finished last, after the channels and waiters are gone. A later call finds the maps and
    // endpoint_ empty and comes straight here.
    self->events_.finish();
  });
}

void IrohNode::emit(NodeEvent event) { events_.push(std::move(event)); }

// ---------------------------------------------------------------------------
// Incoming connections

asio::awaitable<void> IrohNode::acceptLoop(std::shared_ptr<IrohNode> self,
                                           std::shared_ptr<peernet::Endpoint> endpoint,
                                           CancellationToken token) {
  // The loop itself holds the node strongly, but the jobs it starts get this weak pointer, so one
  // that is queued and not yet running does not keep the node alive.
  std::weak_ptr<IrohNode> weak = self;
  for (;;) {
    if (token.isCancelled()) co_return;
    std::shared_ptr<peernet::Connection> connection;
    std::exception_ptr failure;
    try {
      connection = co_await endpoint->accept();
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation may have come during the wait. A connection accepted in that moment has no
    // handler any more, so it is closed here.
    if (token.isCancelled()) {
      if (connection) connection->close(closeNormal, "");
      co_return;
    }
    if (failure) {
      // An error of kind `closed` means that the endpoint was closed on this side, which ends the
      // loop quietly. Any other failure is reported and the loop goes on, because one failed
      // handshake says nothing about the next.
      if (isLocalClose(failure)) co_return;
      log(LogLevel::error, "accept failed: %{public}s", errorText(failure));
      self->emit(NodeEvent::error(VeskError::transport("accept failed: " + errorText(failure))));
      continue;
    }
    if (!connection) co_return;  // the endpoint was closed
    // A separate job for each connection lets the loop return to accept() at once; a peer that is
    // slow to open its stream does not hold up the others.
    spawnNodeJob(self->strand(), weak,
                 [connection](std::shared_ptr<IrohNode> node, CancellationToken) {
                   return handleConnection(std::move(node), connection);
                 });
  }
}

asio::awaitable<void> IrohNode::handleConnection(std::shared_ptr<IrohNode> self,
                                                 std::shared_ptr<peernet::Connection> connection) {
  // The endpoint hands over connections whose handshake is confirmed: the
  // remote id is the key the peer proved.
  const std::string peer = connection->remoteNodeId().toString();
  const std::string alpn = connection->alpn();
  const bool isControl = alpn == ALPN::control;
  log(LogLevel::debug, "incoming %{public}s connection from %{public}s", alpn, shortId(peer));
  if (!isControl && alpn != ALPN::blobs) {
    log(LogLevel::notice, "closed a connection from %{public}s: unknown alpn", shortId(peer));
    connection->close(closeUnknownAlpn, "unknown alpn");
    co_return;
  }

  // From here until settle() the connection counts against the limits, so peers that connect and
  // then stay silent can hold only a bounded number of places.
  if (!self->admitUnready(peer)) {
    log(LogLevel::notice,
        "refused a connection from %{public}s: too many connections wait for their stream",
        shortId(peer));
    connection->close(closeNormal, "");
    co_return;
  }
  // Settled as soon as the stream (or header) is there, before anything is
  // reported of it, and however this ends; the frame ends on the strand.
  struct Unready {
    std::shared_ptr<IrohNode> node;
    std::string peer;
    Job deadline;
    bool settled = false;
    void settle() {
      // settle() is called explicitly and again by the destructor. The exchange lets only the
      // first call through; a second release would take away a place that belongs to another
      // connection of the same peer.
      if (std::exchange(settled, true)) return;
      deadline.cancel();
      node->releaseUnready(peer);
    }
    // Gives the place back on every way out of the coroutine, exceptions and early returns
    // included.
    ~Unready() { settle(); }
  } unready{self, peer,
            isControl ? self->closeUnlessReady(connection, closeNormal, "")
                      : self->closeUnlessReady(connection, closeBadTransferHeader,
                                               "bad transfer header")};

  if (isControl) {
    peernet::BiStream stream;
    std::exception_ptr failure;
    try {
      stream = co_await connection->acceptBi();
    } catch (...) {
      failure = std::current_exception();
    }
    // Runs on success and failure alike. Without it the deadline would later close a control
    // channel that is working.
    unready.settle();
    if (failure) {
      log(LogLevel::notice, "control connection from %{public}s: accept failed: %{public}s",
          shortId(peer), errorText(failure));
      self->emit(NodeEvent::error(VeskError::transport("accept failed: " + errorText(failure))));
      co_return;
    }
    // shutdown() may have run during acceptBi(). It has already emptied control_, so a channel
    // installed now would be left open.
    if (self->shutDown_) {
      connection->close(closeNormal, "");
      co_return;
    }
    self->installChannel(connection, std::move(stream), peer);
  } else {
    // The callback refers to a local of this frame, which is sound because the frame stays
    // suspended here until matchTransfer() has ended.
    auto matching = matchTransfer(self, connection, peer, [&unready] { unready.settle(); });
    co_await std::move(matching);
  }
}

bool IrohNode::admitUnready(const std::string& peer) {
  // The lookup creates a zero entry for a new peer. The counts follow one rule: unready_ is the
  // sum of the per-peer counts, and a peer without waiting connections has no entry.
  auto& forPeer = unreadyByPeer_[peer];
  if (forPeer >= maxUnreadyPerPeer || unready_ >= maxUnready) {
    // Removes the entry the lookup has just made. When the total is at its limit, each refused new
    // peer would otherwise leave a zero entry behind and the map would grow with refusals.
    if (forPeer == 0) unreadyByPeer_.erase(peer);
    return false;
  }
  ++forPeer;
  ++unready_;
  return true;
}

void IrohNode::releaseUnready(const std::string& peer) {
  auto it = unreadyByPeer_.find(peer);
  // An unknown peer leaves both counts alone, which keeps them in step.
  if (it == unreadyByPeer_.end()) return;
  if (--it->second == 0) unreadyByPeer_.erase(it);
  --unready_;
}

Job IrohNode::closeUnlessReady(const std::shared_ptr<peernet::Connection>& connection,
                               std::uint64_t code, std::string reason) {
  // Held weakly, so the pending deadline does not keep a connection alive that everyone else has
  // dropped.
  std::weak_ptr<peernet::Connection> weak = connection;
  auto clock = clock_;
  auto closing = [weak, clock, code,
                  reason = std::move(reason)](CancellationToken token) -> asio::awaitable<void> {
    auto sleeping = clock->sleep(firstStreamDeadline, token);
    co_await std::move(sleeping);
    // Settling cancels this token. The test keeps a connection that got its stream from being
    // closed, even if the sleep returns normally after a cancellation.
    if (token.isCancelled()) co_return;
    if (auto connection = weak.lock()) {
      log(LogLevel::notice, "closed a connection from %{public}s: no stream within %ld s",
          shortId(connection->remoteNodeId().toString()),
          std::chrono::duration_cast<std::chrono::seconds>(firstStreamDeadline).count());
      connection->close(code, reason);
    }
  };
  return Job::spawn(strand(), std::move(closing));
}

// ---------------------------------------------------------------------------
// Control channels

void IrohNode::installChannel(std::shared_ptr<peernet::Connection> connection,
                              peernet::BiStream stream, const std::string& peer) {
  // An earlier channel of this peer is dropped without an offline event, so listeners see a second
  // online event and not a false gap. Its read loop still ends through endChannel(), where the old
  // id no longer matches.
  removeChannel(peer);

  // Tells successive channels of one peer apart. Everything that runs later, such as the read loop
  // or a failed write, names the channel by peer and id together.
  const Uuid id = Uuid::random();
  // Read before the connection is moved into the channel below.
  const PathKind kind = vesk::pathKind(*connection);
  ControlChannel channel;
  channel.id = id;
  channel.connection = std::move(connection);
  channel.send = std::move(stream.send);
  control_[peer] = std::move(channel);
  // Online before the read job can report anything of this channel.
  log(LogLevel::info, "control channel with %{public}s up (%{public}s)", shortId(peer),
      rawValue(kind));
  emit(NodeEvent::presence(peer, true, kind));

  // The two halves of the stream part here: the read job owns the receiving half, while the
  // sending half stays in the map entry for send().
  auto reader = spawnNodeJob(strand(), weak_from_this(),
                             [peer, id, recv = std::move(stream.recv)](
                                 std::shared_ptr<IrohNode> node, CancellationToken token) {
                               return readLoop(std::move(node), peer, id, recv, token);
                             });
  // The job starts at once on this strand; it may already have ended.
  auto it = control_.find(peer);
  // The entry may be gone, or may belong to a newer channel whose own reader must not be
  // overwritten. The id tells the cases apart.
  if (it != control_.end() && it->second.id == id) {
    it->second.reader = reader;
  } else {
    reader.cancel();
  }
}

void IrohNode::removeChannel(const std::string& peer) {
  auto it = control_.find(peer);
  if (it == control_.end()) return;
  // Moved out and erased before the close, so whatever the close sets off finds no entry for this
  // channel.
  auto channel = std::move(it->second);
  control_.erase(it);
  channel.reader.cancel();
  channel.connection->close(closeNormal, "");
}

void IrohNode::endChannel(const std::string& peer, const Uuid& channelId) {
  auto it = control_.find(peer);
  // Makes ending a channel harmless when it is late or repeated. If channel A was replaced by B,
  // A's read loop arrives here with A's id, finds B and returns; without the test it would close B
  // and report the peer offline. A failed write and the read loop may both end one channel, yet
  // only the first emits an event.
  if (it == control_.end() || it->second.id != channelId) return;
  // `channelId` may refer into the map entry, as it does when called from disconnect(), so it must
  // not be read after this removal.
  removeChannel(peer);
  emit(NodeEvent::presence(peer, false, PathKind::unknown));
}

asio::awaitable<void> IrohNode::readLoop(std::shared_ptr<IrohNode> self, std::string peer,
                                         Uuid channelId, std::shared_ptr<peernet::RecvStream> recv,
                                         CancellationToken token) {
  FrameBuffer buffer;
  // One small buffer for the channel's life: a fresh frame-sized one per
  // read would cost every idle channel a megabyte and every tiny packet a
  // megabyte of zeroing. Large frames arrive in several reads.
  Bytes chunk(controlReadBytes);
  std::optional<VeskError> failure;
  // The text for the log if the loop ends without a protocol failure; the other ways out overwrite
  // it.
  std::string ending = "cancelled";
  for (;;) {
    if (token.isCancelled()) break;
    std::size_t got = 0;
    bool readFailed = false;
    try {
      // Returns whatever has arrived, up to the size of the chunk. Zero bytes is taken as the end
      // of the stream.
      got = co_await recv->readSome(chunk);
    } catch (...) {
      readFailed = true;
      ending = "read failed: " + errorText(std::current_exception());
    }
    // A broken or finished stream ends the channel without an error event.
    if (!readFailed && got == 0) ending = "the peer finished the stream";
    if (readFailed || got == 0) break;
    log(LogLevel::debug, "control channel with %{public}s: %ld bytes", shortId(peer), got);
    try {
      buffer.append(ByteView(chunk).first(got));
      // One read may hold several frames or only part of one. A payload of 10,000 bytes is 10,004
      // on the wire and needs at least three reads of 4096; until the last, nextPayload() returns
      // nullopt and the outer loop reads on.
      while (auto payload = buffer.nextPayload()) {
        auto message = self->codec_.decode(*payload);
        self->emit(NodeEvent::control(std::move(message), peer));
      }
    } catch (const VeskError& e) {
      // After a bad frame the stream has no reliable next boundary, so the channel is given up.
      // Messages decoded before it in the same read have already been emitted.
      failure = e;
    } catch (const std::exception& e) {
      failure = VeskError::malformedFrame(errorText(e));
    }
    if (failure) break;
  }
  if (failure) {
    log(LogLevel::notice, "control channel with %{public}s: %{public}s", shortId(peer),
        failure->description());
    // Emitted before endChannel(), so a listener gets the reason first and the offline event after
    // it.
    self->emit(NodeEvent::error(*failure));
  } else {
    log(LogLevel::info, "control channel with %{public}s ended: %{public}s", shortId(peer), ending);
  }
  // Runs however the loop ended. When shutdown() or a newer channel has already taken this one out
  // of the map, it changes nothing.
  self->endChannel(peer, channelId);
}

// A connection to `address` with one stream open on it, or offline(peer)
// whatever failed; a connection whose stream cannot be opened is closed.
asio::awaitable<std::pair<std::shared_ptr<peernet::Connection>, peernet::BiStream>>
IrohNode::connectStream(std::shared_ptr<peernet::Endpoint> endpoint, peernet::NodeAddr address,
                        std::string alpn, std::string peer) {
  // The error is offline(peer) whatever failed; the cause goes to the log.
  std::shared_ptr<peernet::Connection> connection;
  // Stays in place for the log when connect() returns a null pointer instead of throwing; the test
  // below covers both cases.
  std::string cause = "no connection";
  try {
    auto connecting = endpoint->connect(std::move(address), alpn);
    connection = co_await std::move(connecting);
  } catch (...) {
    cause = errorText(std::current_exception());
  }
  if (!connection) {
    log(LogLevel::notice, "%{public}s connection to %{public}s failed: %{public}s", alpn,
        shortId(peer), cause);
    throw VeskError::offline(peer);
  }

  peernet::BiStream stream;
  // Tells an opened stream from the default-constructed one, and lets the connection be closed
  // after the handler and not inside it.
  bool opened = false;
  try {
    auto opening = connection->openBi();
    stream = co_await std::move(opening);
    opened = true;
  } catch (...) {
    cause = errorText(std::current_exception());
  }
  if (!opened) {
    log(LogLevel::notice,
        "%{public}s connection to %{public}s: opening a stream failed: %{public}s", alpn,
        shortId(peer), cause);
    // The connection succeeded but nobody will receive it, so it has to be closed before the
    // throw.
    connection->close(closeNormal, "");
    throw VeskError::offline(peer);
  }
  co_return std::pair{std::move(connection), std::move(stream)};
}

asio::awaitable<void> IrohNode::dialControl(std::string peer,
                                            std::vector<std::string> addressHints) {
  auto self = shared_from_this();
  return serialized([self, peer, addressHints]() -> asio::awaitable<void> {
    // With a channel already up, dialling succeeds at once without a new connection or event. This
    // comes before the other checks, so `peer` is then not parsed either.
    if (self->control_.contains(peer)) co_return;
    if (!self->endpoint_) throw VeskError::transport("dialControl before start");
    auto nodeId = peernet::NodeId::parse(peer);
    if (!nodeId) throw VeskError::invalidNodeId(peer);

    peernet::NodeAddr address{*nodeId, std::nullopt, {}};
    for (const auto& hint : addressHints) {
      // A hint that is not a numeric socket address is skipped and does not fail the dial. If none
      // can be parsed, the endpoint is given the node id without direct addresses.
      if (auto parsed = parseSocketAddress(hint)) address.directAddresses.push_back(*parsed);
    }
    auto connecting =
        connectStream(self->endpoint_, std::move(address), std::string(ALPN::control), peer);
    auto [connection, stream] = co_await std::move(connecting);
    // shutdown() may have run while the connection was being made. The caller then gets the same
    // offline error as for any other failed connection.
    if (self->shutDown_) {
      connection->close(closeNormal, "");
      throw VeskError::offline(peer);
    }
    // Replaces any channel installed meanwhile, the incoming one included.
    self->installChannel(connection, std::move(stream), peer);
  });
}

asio::awaitable<void> IrohNode::send(ControlMessage message, std::string to) {
  auto self = shared_from_this();
  return serialized([self, message = std::move(message), to]() -> asio::awaitable<void> {
    auto it = self->control_.find(to);
    if (it == self->control_.end()) throw VeskError::offline(to);
    // Encoded before the gate is taken: a message over the size limit throws here, with nothing
    // written and the channel intact.
    const Bytes frame = self->codec_.encode(message);

    // Everything needed is copied out of the entry now, because the waits below let other
    // operations erase it and leave `it` dangling.
    const Uuid channelId = it->second.id;
    auto stream = it->second.send;
    auto gate = it->second.gate;
    // Lets one frame at a time onto the stream. If two senders mixed their bytes, the peer would
    // read a length from the middle of a payload and lose every later frame.
    co_await gate->acquire();
    std::exception_ptr failure;
    try {
      co_await stream->writeAll(frame);
    } catch (...) {
      failure = std::current_exception();
    }
    // Released on success and failure alike, before the channel is dropped; otherwise the senders
    // queued behind this one would wait for ever.
    gate->release();
    if (!failure) co_return;

    // Only the channel written to is dropped; one that replaced it meanwhile
    // is healthy. Dropping reports the peer offline, as every other end of a
    // current channel does, so that presence never shows a peer online
    // without a channel.
    log(LogLevel::notice, "control channel with %{public}s: write failed: %{public}s", shortId(to),
        errorText(failure));
    self->endChannel(to, channelId);
    throw VeskError::transport("write to " + to.substr(0, 12) +
                               "\u2026 failed: " + errorText(failure));
  });
}

void IrohNode::disconnect(std::string peer) {
  auto self = shared_from_this();
  auto body = [self, peer]() -> asio::awaitable<void> {
    auto it = self->control_.find(peer);
    // Takes whichever channel is current when the job runs, unlike closeControl(), which names
    // one.
    if (it != self->control_.end()) self->endChannel(peer, it->second.id);
    co_return;
  };
  // Queued on the strand before anything called later.
  asio::co_spawn(strand(), std::move(body), asio::detached);
}

asio::awaitable<void> IrohNode::closeControl(std::string peer, Uuid channelId) {
  auto self = shared_from_this();
  return serialized([self, peer, channelId]() -> asio::awaitable<void> {
    // The id protects a successor: a caller that learned it from channelId() closes that channel
    // only, and if the peer has reconnected since then, the new channel stays up.
    self->endChannel(peer, channelId);
    co_return;
  });
}

asio::awaitable<bool> IrohNode::isConnected(std::string peer) {
  auto self = shared_from_this();
  return serialized(
      [self, peer]() -> asio::awaitable<bool> { co_return self->control_.contains(peer); });
}

asio::awaitable<std::vector<std::string>> IrohNode::connectedPeers() {
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> peers;
    peers.reserve(self->control_.size());
    for (const auto& [peer, channel] : self->control_) peers.push_back(peer);
    co_return peers;
  });
}

asio::awaitable<std::optional<Uuid>> IrohNode::channelId(std::string peer) {
  auto self = shared_from_this();
  return serialized([self, peer]() -> asio::awaitable<std::optional<Uuid>> {
    auto it = self->control_.find(peer);
    if (it == self->control_.end()) co_return std::nullopt;
    co_return it->second.id;
  });
}

asio::awaitable<PathKind> IrohNode::pathKind(std::string peer) {
  auto self = shared_from_this();
  return serialized([self, peer]() -> asio::awaitable<PathKind> {
    auto it = self->control_.find(peer);
    // A peer without a channel is answered with a neutral value and not an error, as in the other
    // queries here.
    if (it == self->control_.end()) co_return PathKind::unknown;
    co_return vesk::pathKind(*it->second.connection);
  });
}

asio::awaitable<std::vector<PathReport>> IrohNode::paths(std::string peer) {
  auto self = shared_from_this();
  return serialized([self, peer]() -> asio::awaitable<std::vector<PathReport>> {
    auto it = self->control_.find(peer);
    if (it == self->control_.end()) co_return std::vector<PathReport>{};
    auto records = it->second.connection->paths();
    co_return pathReports(records);
  });
}

asio::awaitable<std::vector<std::string>> IrohNode::localAddresses() {
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    // The list is empty before start() has finished and again once shutdown() has begun.
    if (!self->endpoint_) co_return texts;
    for (const auto& address : self->endpoint_->localAddresses()) {
      texts.push_back(socketAddressText(address));
    }
    co_return texts;
  });
}

asio::awaitable<std::vector<AddressReport>> IrohNode::addresses() {
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<std::vector<AddressReport>> {
    std::vector<AddressReport> reports;
    if (!self->endpoint_) co_return reports;
    for (const auto& address : self->endpoint_->addresses()) {
      reports.push_back(addressReport(address));
    }
    co_return reports;
  });
}

// ---------------------------------------------------------------------------
// Transfers

asio::awaitable<std::shared_ptr<TransferChannel>> IrohNode::openTransfer(std::string to,
                                                                         TransferHeader header) {
  auto self = shared_from_this();
  return serialized([self, to, header]() -> asio::awaitable<std::shared_ptr<TransferChannel>> {
    if (!self->endpoint_) throw VeskError::transport("openTransfer before start");
    auto nodeId = peernet::NodeId::parse(to);
    if (!nodeId) throw VeskError::invalidNodeId(to);

    // No addresses: the endpoint knows the peer from the control connection.
    peernet::NodeAddr address{*nodeId, std::nullopt, {}};
    // Each transfer gets a connection of its own under the blobs protocol, so its data does not
    // share a stream with control messages.
    auto connecting =
        connectStream(self->endpoint_, std::move(address), std::string(ALPN::blobs), to);
    auto [connection, stream] = co_await std::move(connecting);

    auto channel = std::make_shared<TransferChannel>(connection, std::move(stream),
                                                     connection->remoteNodeId().toString(), header);
    // Kept in a named local because the write below refers to these bytes until it completes.
    const Bytes encoded = header.encoded();
    std::exception_ptr failure;
    try {
      // The header goes first, since the receiving node reads exactly TransferHeader::byteCount
      // bytes to find out which waiter the stream belongs to.
      co_await channel->write(encoded);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log(LogLevel::notice, "transfer to %{public}s: writing the header failed: %{public}s",
          shortId(to), errorText(failure));
      channel->close();
      // The original error is passed on here, whereas a failure to connect or to open the stream
      // reaches the caller as offline.
      std::rethrow_exception(failure);
    }
    co_return channel;
  });
}

asio::awaitable<void> IrohNode::matchTransfer(std::shared_ptr<IrohNode> self,
                                              std::shared_ptr<peernet::Connection> connection,
                                              std::string peer, std::function<void()> headerRead) {
  peernet::BiStream stream;
  std::array<std::uint8_t, TransferHeader::byteCount> bytes{};
  std::optional<TransferHeader> header;
  std::string cause;
  try {
    stream = co_await connection->acceptBi();
    // Reads the fixed header size and no more, so whatever follows stays in the stream for the
    // transfer itself.
    auto reading = TransferChannel::readExact(*stream.recv, bytes);
    co_await std::move(reading);
    header = TransferHeader::decode(bytes);
  } catch (...) {
    cause = errorText(std::current_exception());
  }
  // Called on both paths and before anything is reported. It stops the deadline, which would
  // otherwise close the connection in the middle of the transfer, and frees the place among the
  // unready connections.
  headerRead();
  // A stream that was never opened, a short read and a header that fails to decode all end here,
  // with the reason kept in `cause` when it was thrown.
  if (!header) {
    log(LogLevel::notice,
        "closed a transfer connection from %{public}s: bad transfer header: %{public}s",
        shortId(peer), cause);
    connection->close(closeBadTransferHeader, "bad transfer header");
    co_return;
  }

  // Only the waiter that expects exactly this proven peer gets the stream;
  // a waiter for another peer keeps waiting.
  auto it = self->transferWaiters_.find(header->transferId);
  // Knowing a transfer id is not enough: `peer` is the id proven in the handshake. If a waiter
  // expects A and B sends the same id, B's connection is closed and the waiter stays for A.
  if (it == self->transferWaiters_.end() || it->second.nodeId != peer) {
    log(LogLevel::notice,
        "closed a transfer connection from %{public}s: transfer %{public}s is not expected from it",
        shortId(peer), header->transferId.toString());
    connection->close(closeNormal, "");
    co_return;
  }
  // Taken out before it is completed. A second connection with the same id is then refused, and a
  // timeout or cancellation arriving afterwards finds nothing to fail.
  auto waiter = std::move(it->second);
  self->transferWaiters_.erase(it);
  auto channel = std::make_shared<TransferChannel>(connection, std::move(stream), peer, *header);
  waiter.continuation.complete(IncomingTransfer{std::move(channel), header->resumeOffset});
}

void IrohNode::failWaiter(const Uuid& transferId, std::uint64_t serial, std::exception_ptr error) {
  auto it = transferWaiters_.find(transferId);
  // The serial picks out one particular wait. If wait 7 was replaced by wait 8 for the same
  // transfer, the timer of 7 finds serial 8 here and leaves it alone; the id by itself would let
  // an old timeout end the new wait.
  if (it == transferWaiters_.end() || it->second.serial != serial) return;
  auto waiter = std::move(it->second);
  transferWaiters_.erase(it);
  waiter.continuation.fail(std::move(error));
}

asio::awaitable<IrohNode::IncomingTransfer> IrohNode::expectTransfer(Uuid transferId,
                                                                     std::string from,
                                                                     Duration timeout,
                                                                     CancellationToken cancellation,
                                                                     Completion<void> registered) {
  auto self = shared_from_this();
  return serialized([self, transferId, from, timeout, cancellation,
                     registered]() -> asio::awaitable<IncomingTransfer> {
    // However this ends, whoever waits for the registration is released.
    struct Released {
      Completion<void> registered;
      // Also completes on the normal path, where `registered` has been completed already; its
      // purpose is the throws before the registration.
      ~Released() { registered.complete(); }
    } released{registered};
    cancellation.throwIfCancelled();
    // No stream can arrive any more.
    if (self->shutDown_) throw VeskError::transferCancelled();

    // A newer wait for the same transfer replaces the older one, which is
    // failed now rather than left without an owner.
    if (auto old = self->transferWaiters_.find(transferId); old != self->transferWaiters_.end()) {
      // Moved out and erased first, so that the slot is free for the new waiter; emplace() below
      // would not overwrite an existing entry.
      auto previous = std::move(old->second);
      self->transferWaiters_.erase(old);
      previous.continuation.fail(VeskError::transferCancelled());
    }

    Completion<IncomingTransfer> continuation;
    // Counts up for each registration, so no two waits of this node carry the same serial.
    const std::uint64_t serial = ++self->nextWaiterSerial_;
    self->transferWaiters_.emplace(transferId, TransferWaiter{from, continuation, serial});
    // Completed only now that the waiter is in the map. Whoever waits for it can let the sender
    // connect without the stream arriving before anyone expects it.
    registered.complete();

    // Holds the node only weakly while it sleeps.
    std::weak_ptr<IrohNode> weak = self;
    auto clock = self->clock_;
    auto timing = [weak, clock, transferId, serial,
                   timeout](CancellationToken token) -> asio::awaitable<void> {
      auto sleeping = clock->sleep(timeout, token);
      co_await std::move(sleeping);
      // The transfer may have arrived, or the node may have gone, while this slept. The weak
      // pointer and the serial test in failWaiter() cover both.
      if (auto node = weak.lock()) {
        node->failWaiter(
            transferId, serial,
            std::make_exception_ptr(VeskError::transferFailed("sender never connected")));
      }
    };
    auto timer = Job::spawn(self->strand(), std::move(timing));

    // Copied so that the callback below can post to the strand without touching the node, which
    // may no longer exist.
    auto strand = self->strand();
    auto registration = cancellation.onCancel([weak, strand, transferId, serial] {
      // The callback may run on whichever thread cancels, and transferWaiters_ belongs to the
      // strand, so the work is posted there and not done in place.
      asio::post(strand, [weak, transferId, serial] {
        if (auto node = weak.lock()) {
          node->failWaiter(transferId, serial, std::make_exception_ptr(CancellationError()));
        }
      });
    });

    std::optional<IncomingTransfer> result;
    std::exception_ptr failure;
    try {
      // Three things can end this wait: matchTransfer() delivers the stream, failWaiter() reports
      // a timeout or a cancellation, or a newer wait or shutdown() fails it with
      // transferCancelled.
      result = co_await continuation.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    // The timer and the cancellation callback are withdrawn on both outcomes, before the result or
    // the failure is passed on, so neither outlives the wait it was made for.
    timer.cancel();
    registration.reset();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  });
}

// ---------------------------------------------------------------------------
// Socket address texts

std::string socketAddressText(const asio::ip::udp::endpoint& endpoint) {
  const auto port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

std::optional<asio::ip::udp::endpoint> parseSocketAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4, so the host is the three characters from 1 and
    // the port starts at 6. "[::1]" alone is refused, because no colon and port follow.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was made at the last colon, so another one in the host means a bare IPv6 address:
    // in "::1:80" it would be unclear whether 80 is the port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // Five digits are enough for 65535 and keep the value below 100,000, so it cannot overflow.
  // Leading zeros count: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Requiring `end` to be the end of the text refuses trailing characters, as in "80x", where
  // from_chars stops after the digits. Signs and spaces in front are errors already.
  if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  asio::error_code code;
  // Accepts numeric addresses only and looks up no names, so "localhost:80" gives nullopt, as does
  // an empty host.
  auto address = asio::ip::make_address(std::string(host), code);
  if (code) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(value));
}

}  // namespace vesk
