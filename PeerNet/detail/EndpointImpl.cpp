/*
 * Carries the application's calls over to the core's strand and wraps the QUIC connections that
 * come back. Each call packs its arguments and a shared pointer into a coroutine and hands it to
 * co_spawn on that strand, so core state is touched there whatever executor the caller runs on.
 * Nothing runs until the returned awaitable is awaited, and errors thrown inside reach that
 * caller. New connections are given this handle as well as the strand.
 */
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/EndpointImpl.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace peernet::detail {

EndpointImpl::~EndpointImpl() {
  // The last reference may go on another thread, so closing is posted to the strand. The lambda
  // holds its own reference to the core, because this object is gone when it runs.
  asio::post(core_->strand(), [core = core_] { core->closeNow(); });
}

asio::awaitable<std::shared_ptr<Connection>> EndpointImpl::accept() {
  auto body = [self = shared_from_this()]() -> asio::awaitable<std::shared_ptr<Connection>> {
    auto q = co_await self->core_->nextIncoming();
    // A null here is passed on as a null connection, not an error, so callers must test the
    // result.
    if (!q) co_return nullptr;
    co_return std::make_shared<ConnectionImpl>(self, self->core_->strand(), std::move(q));
  };
  return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<Connection>> EndpointImpl::connect(NodeAddr addr,
                                                                   std::string alpn) {
  // The captures live as long as the spawned coroutine, which keeps addr and alpn valid while
  // dial() is suspended.
  auto body = [self = shared_from_this(), addr = std::move(addr),
               alpn = std::move(alpn)]() -> asio::awaitable<std::shared_ptr<Connection>> {
    auto& core = *self->core_;
    // Through our allocation too, from where a peer's own allocation is
    // reached across any NATs, once the direct attempts had a head start.
    auto dialing = core.dial(addr, alpn, {}, true);
    auto q = co_await std::move(dialing);
    co_return std::make_shared<ConnectionImpl>(self, core.strand(), std::move(q));
  };
  return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<Connection>> EndpointImpl::connectRelayed(NodeAddr addr,
                                                                          std::string alpn) {
  auto body = [self = shared_from_this(), addr = std::move(addr),
               alpn = std::move(alpn)]() -> asio::awaitable<std::shared_ptr<Connection>> {
    auto& core = *self->core_;
    auto preparing = core.relayedPaths(addr);
    auto paths = co_await std::move(preparing);
    // Empty without an allocation, but also when no candidate address became ready before the
    // deadline in relayedPaths().
    if (paths.empty())
      throw Error(Error::Kind::connect, "no relayed path to node " + addr.nodeId.shortString());
    // dial() keeps a reference to it until it is done.
    NodeAddr relayedOnly{addr.nodeId, addr.relayUrl, {}};
    auto dialing = core.dial(relayedOnly, alpn, std::move(paths));
    auto q = co_await std::move(dialing);
    co_return std::make_shared<ConnectionImpl>(self, core.strand(), std::move(q));
  };
  return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<Connection>> EndpointImpl::connectVia(
    NodeAddr addr, std::string alpn, std::vector<EndpointCore::DialPath> relayed) {
  auto body = [self = shared_from_this(), addr = std::move(addr), alpn = std::move(alpn),
               relayed = std::move(relayed)]() -> asio::awaitable<std::shared_ptr<Connection>> {
    // The caller's paths are passed on as given; unlike connectRelayed(), nothing here prepares
    // them or rejects an empty list.
    auto q = co_await self->core_->dial(addr, alpn, relayed);
    co_return std::make_shared<ConnectionImpl>(self, self->core_->strand(), std::move(q));
  };
  return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
}

asio::awaitable<void> EndpointImpl::close() {
  // Holds the core, not the handle: the handle may be destroyed while the graceful close is still
  // under way.
  auto body = [core = core_]() -> asio::awaitable<void> { co_await core->closeGracefully(); };
  return asio::co_spawn(core_->strand(), std::move(body), asio::use_awaitable);
}

}  // namespace peernet::detail
