/*
 * Carries the application's calls over to the strand its QuicConnection works on: each coroutine
 * is spawned there, and its result comes back to the caller.
 */
#include <PeerNet/detail/ConnectionImpl.hpp>
#include <PeerNet/detail/RecvStreamImpl.hpp>
#include <PeerNet/detail/SendStreamImpl.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace peernet::detail {

ConnectionImpl::~ConnectionImpl() {
  // The handler holds its own reference to the QuicConnection, as this object is gone by the time
  // it runs.
  asio::post(strand_, [q = q_] { q->close(0, ""); });
}

asio::awaitable<BiStream> ConnectionImpl::openBi() {
  // self keeps the destructor, and the close it posts, from running before the stream is open.
  auto body = [self = shared_from_this()]() -> asio::awaitable<BiStream> {
    auto s = co_await self->q_->openBi();
    co_return self->wrap(std::move(s));
  };
  return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

asio::awaitable<BiStream> ConnectionImpl::acceptBi() {
  auto body = [self = shared_from_this()]() -> asio::awaitable<BiStream> {
    auto s = co_await self->q_->acceptBi();
    co_return self->wrap(std::move(s));
  };
  return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

void ConnectionImpl::close(std::uint64_t code, std::string_view reason) {
  q_->noteClosing(CloseInfo{CloseInfo::Kind::application, false, code, std::string(reason)});
  // reason is only a view, so the handler gets a copy that outlives the call.
  asio::post(strand_, [q = q_, code, r = std::string(reason)] { q->close(code, r); });
}

asio::awaitable<CloseInfo> ConnectionImpl::closed() {
  // Holds q and not self: waiting for the end must not itself keep the handle alive.
  auto body = [q = q_]() -> asio::awaitable<CloseInfo> {
    for (;;) {
      if (auto& info = q->closeInfoNow()) co_return *info;
      if (q->state() == QuicConnection::State::finished)
        co_return CloseInfo{CloseInfo::Kind::endpointClosed, false, 0, ""};
      // A change of state need not be the end, so both conditions are checked again after each
      // signal.
      auto signal = q->stateSignal();
      co_await signal->wait();
    }
  };
  return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

BiStream ConnectionImpl::wrap(std::shared_ptr<StreamState> s) {
  auto self = shared_from_this();
  return BiStream{std::make_shared<SendStreamImpl>(self, s),
                  std::make_shared<RecvStreamImpl>(self, s)};
}

}  // namespace peernet::detail
