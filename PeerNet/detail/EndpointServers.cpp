// The endpoint's TURN and STUN servers: one allocation kept on the first TURN
// server that gives one, our reflexive address from every server we link
// to, and the datagrams the receiving thread marked as theirs.

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/EndpointCore.hpp>
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

namespace peernet::detail {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A server that gave no allocation, or lost ours, is asked again this often.
constexpr auto kRetryAllocation = std::chrono::seconds(30);
// How long a dial through the relay waits for its permissions and channels.
constexpr auto kPrepareWait = std::chrono::seconds(3);
constexpr std::size_t kMaxRelayedDialPaths = 4;

std::string hostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// "host", "host:port", "[v6]" or "[v6]:port" (a bare IPv6 address is a host
// without port); the port is 3478 unless given. nullopt if malformed.
std::optional<TurnServer> parseStunServer(const std::string& text) {
  TurnServer s;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    s.host = text.substr(1, close - 1);
    rest = std::string_view(text).substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else if (auto colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    s.host = text.substr(0, colon);
    rest = std::string_view(text).substr(colon);
  } else {
    s.host = text;
  }
  if (s.host.empty()) return std::nullopt;
  if (rest.empty()) return s;
  auto digits = rest.substr(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
      port > 65535)
    return std::nullopt;
  s.port = std::uint16_t(port);
  return s;
}

}  // namespace

asio::awaitable<std::optional<udp::endpoint>> EndpointCore::resolveServer(const std::string& host,
                                                                          std::uint16_t port) {
  udp::resolver resolver(strand_);
  auto resolving = resolver.async_resolve(host, std::to_string(port),
                                          asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(resolving);
  if (ec) co_return std::nullopt;
  // A v4 socket reaches only v4 servers; a dual-stack one prefers them.
  bool v6Socket = local_.address().is_v6();
  std::optional<udp::endpoint> v6;
  for (const auto& r : results) {
    auto ep = normalize(r.endpoint());
    if (ep.address().is_v4()) co_return ep;
    if (v6Socket && !v6) v6 = ep;
  }
  co_return v6;
}

std::shared_ptr<TurnRelay> EndpointCore::link(const TurnServer& server, const udp::endpoint& at,
                                              bool allocate) {
  TurnRelay::Setup setup;
  setup.client.server = at;
  setup.client.serverName = hostPort(server.host, server.port);
  setup.client.username = server.username;
  setup.client.password = server.password;
  setup.via = setup.client.serverName;
  setup.allocate = allocate;
  setup.fd = socket_.fd;
  setup.v6Socket = local_.address().is_v6();
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  setup.changed = [weak] {
    if (auto self = weak.lock()) self->serversChanged();
  };
  setup.log = [weak](LogLevel level, const std::string& text) {
    if (auto self = weak.lock()) self->log(level, text);
  };
  auto l = std::make_shared<TurnRelay>(strand_, std::move(setup));
  // One link per server: the receiving thread tells them apart by address.
  auto same = [&](const std::shared_ptr<TurnRelay>& o) {
    return o->serverForSocket() == l->serverForSocket();
  };
  for (auto& old : links_)
    if (same(old)) old->stop();
  std::erase_if(links_, same);
  links_.push_back(l);
  serversChanged();  // the receiving thread knows the server before it answers
  l->start();
  return l;
}

asio::awaitable<void> EndpointCore::keepServers() {
  struct Target {
    TurnServer server;
    udp::endpoint at;
  };
  std::vector<Target> turn;
  for (const auto& s : options_.turnServers) {
    auto resolving = resolveServer(s.host, s.port);
    auto at = co_await std::move(resolving);
    if (closed_) co_return;
    if (!at) {
      log(LogLevel::warning, "TURN server " + hostPort(s.host, s.port) + " not found");
      continue;
    }
    turn.push_back({s, *at});
  }
  for (const auto& text : options_.stunServers) {
    auto server = parseStunServer(text);
    if (!server) {
      log(LogLevel::warning, "STUN server \"" + text + "\" is not HOST[:PORT]");
      continue;
    }
    auto resolving = resolveServer(server->host, server->port);
    auto at = co_await std::move(resolving);
    if (closed_) co_return;
    if (!at) {
      log(LogLevel::warning, "STUN server " + text + " not found");
      continue;
    }
    link(*server, *at, false);
  }
  if (!options_.relay) {
    for (auto& t : turn) link(t.server, t.at, false);
    co_return;
  }
  while (!closed_) {
    if (!relay_ || relay_->state() != TurnClient::State::allocated) {
      if (relay_) {
        relay_.reset();
        serversChanged();
      }
      // The first server, in their order, that gives us an allocation.
      for (auto& t : turn) {
        auto l = link(t.server, t.at, true);
        while (!closed_ && l->state() == TurnClient::State::allocating) {
          auto waiting = serversSignal_.wait();
          co_await std::move(waiting);
        }
        if (closed_) co_return;
        if (l->state() == TurnClient::State::allocated) {
          relay_ = l;
          // Peers on the same server reach us from its relay addresses.
          relay_->permit(relay_->relayedAddress().address());
          for (auto& ip : expected_) relay_->permit(ip);
          serversChanged();
          break;
        }
      }
    }
    auto waiting = serversSignal_.wait(Clock::now() + kRetryAllocation);
    co_await std::move(waiting);
  }
}

void EndpointCore::serversChanged() {
  if (closedSocket_) return;
  auto routes = std::make_shared<RelayRoutes>();
  std::vector<LocalAddress> addresses;
  for (auto& l : links_) {
    bool relaying = l == relay_ && l->state() == TurnClient::State::allocated;
    RelayRoutes::Server s;
    s.address = l->serverForSocket();
    s.link = l;
    if (relaying) {
      s.relay = l;
      s.channels = l->channels();
      addresses.push_back({LocalAddress::Kind::relay, l->relayedAddress(), l->via()});
    }
    routes->servers.push_back(std::move(s));
    if (auto r = l->reflexive()) {
      bool known = std::any_of(addresses.begin(), addresses.end(), [&](const LocalAddress& a) {
        return a.kind == LocalAddress::Kind::reflexive && a.address == *r;
      });
      if (!known) addresses.push_back({LocalAddress::Kind::reflexive, *r, l->via()});
    }
  }
  receiver_.setRoutes(std::move(routes));
  bool changed;
  {
    std::lock_guard lock(serverAddressesMutex_);
    changed = !std::equal(serverAddresses_.begin(), serverAddresses_.end(), addresses.begin(),
                          addresses.end(), [](const LocalAddress& a, const LocalAddress& b) {
                            return a.kind == b.kind && a.address == b.address && a.via == b.via;
                          });
    serverAddresses_ = std::move(addresses);
  }
  // A new allocation or reflexive address is published at once: a peer that
  // looks us up now would otherwise find only our local addresses.
  if (changed && global_) global_->addressesChanged();
  serversSignal_.notify();
}

void EndpointCore::checkReflexive() {
  for (auto& l : links_) l->checkReflexive();
}

void EndpointCore::stopServers() {
  for (auto& l : links_) l->stop();
  links_.clear();
  relay_.reset();
  receiver_.setRoutes(nullptr);
  std::lock_guard lock(serverAddressesMutex_);
  serverAddresses_.clear();
}

std::vector<LocalAddress> EndpointCore::serverAddresses() const {
  std::lock_guard lock(serverAddressesMutex_);
  return serverAddresses_;
}

asio::awaitable<bool> EndpointCore::waitForServers(std::function<bool()> done,
                                                   Clock::time_point deadline) {
  while (!closed_ && !done() && Clock::now() < deadline) {
    auto waiting = serversSignal_.wait(deadline);
    co_await std::move(waiting);
  }
  co_return done();
}

asio::awaitable<std::shared_ptr<TurnRelay>> EndpointCore::waitForRelay(Clock::time_point deadline) {
  auto allocated = [this] { return relay_ && relay_->state() == TurnClient::State::allocated; };
  auto waiting = waitForServers(allocated, deadline);
  bool allocatedInTime = co_await std::move(waiting);
  if (!allocatedInTime) co_return nullptr;
  co_return relay_;
}

void EndpointCore::expectRelayed(const std::vector<udp::endpoint>& peers) {
  for (const auto& p : peers) {
    auto ip = normalize(p).address();
    if (std::find(expected_.begin(), expected_.end(), ip) == expected_.end())
      expected_.push_back(ip);
    if (relay_) relay_->permit(ip);
  }
}

asio::awaitable<std::vector<EndpointCore::DialPath>> EndpointCore::relayedPaths(
    const NodeAddr& addr, std::function<void(const DialPath&)> ready,
    std::vector<udp::endpoint>* prepared) {
  std::vector<DialPath> out;
  auto relay = relay_;
  if (!relay || relay->state() != TurnClient::State::allocated) co_return out;
  std::vector<udp::endpoint> peers;
  // The addresses given and those the book holds (the DHT's among them).
  // A peer's allocation on our server comes first: from ours, it is the one
  // sure to answer, where its direct addresses sit behind NATs that take
  // nothing from the relay.
  auto candidates = candidatesFor(addr);
  auto ownServer = relay->relayedAddress().address();
  std::stable_partition(candidates.begin(), candidates.end(), [&](const udp::endpoint& a) {
    return normalize(a).address() == ownServer;
  });
  for (const auto& a : candidates) {
    auto p = normalize(a);
    if (p == relay->relayedAddress() || peers.size() == kMaxRelayedDialPaths) continue;
    if (std::find(peers.begin(), peers.end(), p) != peers.end()) continue;
    if (prepared && std::find(prepared->begin(), prepared->end(), p) != prepared->end()) continue;
    peers.push_back(p);
    if (prepared) prepared->push_back(p);
    relay->prepare(p);
  }
  auto deadline = Clock::now() + kPrepareWait;
  for (const auto& p : peers) {
    auto readying = relay->ready(p, deadline);
    if (!co_await std::move(readying)) continue;
    out.push_back({p, relay});
    if (ready) ready(out.back());
  }
  co_return out;
}

void EndpointCore::dispatchFromServer(const RxBatch& batch, const RxBatch::Datagram& d,
                                      const OpenResult* opened, const std::uint8_t* plaintext) {
  const auto& s = batch.routes->servers[std::size_t(d.server)];
  std::span<const std::uint8_t> bytes(batch.data.data() + d.offset, d.length);
  if (!d.control) {
    if (s.relay) dispatch(bytes, d.from, batch.ts, opened, plaintext, s.relay);
    return;
  }
  auto in = s.link->receive(bytes);
  if (in.kind != TurnClient::Incoming::Kind::data || !s.relay) return;
  // A peer that reaches us through the relay: a channel for what follows.
  s.link->prepare(in.peer);
  dispatch(in.payload, in.peer, batch.ts, nullptr, nullptr, s.relay);
}

}  // namespace peernet::detail
