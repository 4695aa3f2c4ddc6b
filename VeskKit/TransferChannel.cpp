/*
 * Moves a transfer's bytes by handing each read, write or finish to one of two stream halves. The
 * call is packed into a small coroutine and run through a shared helper, which lets cancellation
 * out unchanged and rewords other standard exceptions as transport errors whose prefix names the
 * failed step. Nothing is buffered or locked here, so the caller's own order of awaiting decides
 * the order on the stream.
 */
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/ConnectionPaths.hpp>
#include <VeskKit/TransferChannel.hpp>
#include <VeskKit/VeskError.hpp>
#include <exception>
#include <utility>

namespace vesk {

namespace {

// Runs `operation`, turning any failure but cancellation into
// transport(prefix + its text).
template <class Operation>
auto wrapping(const char* prefix, Operation operation) -> decltype(operation()) {
  // Success returns inside the try, so the throw below is reached only with this set.
  std::exception_ptr failure;
  try {
    co_return co_await operation();
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  throw VeskError::transport(prefix + errorText(failure));
}

}  // namespace

TransferChannel::TransferChannel(std::shared_ptr<peernet::Connection> connection,
                                 peernet::BiStream stream, std::string peer, TransferHeader header)
    : connection_(std::move(connection)),
      send_(std::move(stream.send)),
      recv_(std::move(stream.recv)),
      peer_(std::move(peer)),
      header_(std::move(header)) {}

asio::awaitable<void> TransferChannel::write(ByteView bytes) {
  // Holds its own reference, so the stream half stays alive if the channel is dropped during the
  // write.
  auto send = send_;
  auto operation = [send, bytes]() -> asio::awaitable<void> { co_await send->writeAll(bytes); };
  auto wrapped = wrapping("transfer write failed: ", std::move(operation));
  co_await std::move(wrapped);
}

asio::awaitable<Bytes> TransferChannel::read(std::size_t upTo) {
  auto recv = recv_;
  auto operation = [recv, upTo]() -> asio::awaitable<Bytes> {
    co_return co_await recv->read(upTo);
  };
  auto wrapped = wrapping("transfer read failed: ", std::move(operation));
  co_return co_await std::move(wrapped);
}

asio::awaitable<std::size_t> TransferChannel::read(std::span<std::uint8_t> into) {
  // Answered without touching the stream, so this zero says nothing about whether the sender has
  // finished.
  if (into.empty()) co_return 0;
  auto recv = recv_;
  auto operation = [recv, into]() -> asio::awaitable<std::size_t> {
    co_return co_await recv->readSome(into);
  };
  auto wrapped = wrapping("transfer read failed: ", std::move(operation));
  co_return co_await std::move(wrapped);
}

asio::awaitable<void> TransferChannel::finish() {
  auto send = send_;
  auto operation = [send]() -> asio::awaitable<void> { co_await send->finish(); };
  auto wrapped = wrapping("transfer finish failed: ", std::move(operation));
  co_await std::move(wrapped);
}

void TransferChannel::close() {
  if (connection_) connection_->close(0, "");
}

PathKind TransferChannel::pathKind() const {
  if (!connection_) return PathKind::unknown;
  // The qualifier is needed: inside the class the plain name finds this member, which takes no
  // argument.
  return vesk::pathKind(*connection_);
}

// Borrows the stream and the buffer, so the caller must keep both alive until the awaited call
// ends.
asio::awaitable<void> TransferChannel::readExact(peernet::RecvStream& recv,
                                                 std::span<std::uint8_t> out) {
  auto operation = [&recv, out]() -> asio::awaitable<void> { co_await recv.readExact(out); };
  auto wrapped = wrapping("transfer stream ended early: ", std::move(operation));
  co_await std::move(wrapped);
}

}  // namespace vesk
