#include <PeerNet/detail/RecvStreamImpl.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>

namespace peernet::detail {

RecvStreamImpl::~RecvStreamImpl() {
  asio::post(owner_->strand(), [owner = owner_, s = s_] {
    if (!s->rxFin && !s->rxError) owner->quic().stopStream(s, 0);
  });
}

asio::awaitable<std::size_t> RecvStreamImpl::readSome(std::span<std::uint8_t> out) {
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
    auto body = [self = shared_from_this(), out]() -> asio::awaitable<std::optional<std::size_t>> {
      co_return co_await self->owner_->quic().awaitReadable(*self->s_, out);
    };
    auto arrived = co_await asio::co_spawn(owner_->strand(), std::move(body), asio::use_awaitable);
    if (arrived) co_return *arrived;
  }
}

asio::awaitable<std::vector<std::uint8_t>> RecvStreamImpl::read(std::size_t max) {
  std::vector<std::uint8_t> out(std::min<std::size_t>(max, 1 << 20));
  out.resize(co_await readSome(out));
  co_return out;
}

asio::awaitable<void> RecvStreamImpl::readExact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await readSome(out.subspan(done));
    if (n == 0)
      throw Error(Error::Kind::finishedEarly, "stream finished after " + std::to_string(done) +
                                                  " of " + std::to_string(out.size()) + " bytes");
    done += n;
  }
}

void RecvStreamImpl::stop(std::uint64_t code) {
  asio::post(owner_->strand(),
             [owner = owner_, s = s_, code] { owner->quic().stopStream(s, code); });
}

}  // namespace peernet::detail
