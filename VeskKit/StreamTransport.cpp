#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/File.hpp>
#include <VeskKit/Job.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/ReceiveRing.hpp>
#include <VeskKit/Sha256.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/TransferChunk.hpp>
#include <VeskKit/TransferPools.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace vesk {

namespace fs = std::filesystem;

using detail::chunkBytes;
using detail::File;
using detail::ReceiveRing;
using detail::throwErrno;

namespace {

// Hashing a file reads it in pieces that stay in the core's cache between
// the copy and the hash: with 1 MiB pieces the hash read them back from
// further away, and a gibibyte hashed at 750-850 MB/s instead of 1050-1190.
constexpr std::size_t hashReadBytes = 64 * 1024;
constexpr std::size_t maxNameBytes = 255;
constexpr std::string_view partialSuffix = ".vesk-partial";

// Closes the channel whichever way the operation ends.
struct ChannelCloser {
  std::shared_ptr<TransferChannel> channel;
  ~ChannelCloser() {
    if (channel) channel->close();
  }
};

template <class Work>
asio::awaitable<void> runBlocking(asio::thread_pool& pool, Work work) {
  Completion<void> done;
  asio::post(pool, [work = std::move(work), done]() mutable {
    try {
      work();
      done.complete();
    } catch (...) {
      done.fail(std::current_exception());
    }
  });
  auto waiting = done.wait();
  co_await std::move(waiting);
}

// A channel failure: the cancellation when it caused it, a VeskError as it
// is, anything else under the operation's prefix.
std::exception_ptr channelFailure(std::exception_ptr error, const CancellationToken& cancellation,
                                  const char* prefix) {
  if (cancellation.isCancelled()) return std::make_exception_ptr(CancellationError());
  try {
    std::rethrow_exception(error);
  } catch (const VeskError&) {
    return error;
  } catch (const CancellationError&) {
    return error;
  } catch (const std::exception& e) {
    return std::make_exception_ptr(VeskError::transport(prefix + errorText(e)));
  } catch (...) {
    return std::make_exception_ptr(VeskError::transport(std::string(prefix) + "unknown error"));
  }
}

// The bytes of a send from `from` to `to`, one chunk at a time.
asio::awaitable<void> streamFile(std::shared_ptr<TransferChannel> channel,
                                 std::shared_ptr<File> file, std::int64_t from, std::int64_t to,
                                 CancellationToken cancellation) {
  std::vector<std::uint8_t> chunk(std::size_t(std::min<std::int64_t>(to - from, chunkBytes)));
  std::int64_t sent = from;
  while (sent < to) {
    cancellation.throwIfCancelled();
    auto want = std::size_t(std::min<std::int64_t>(to - sent, chunkBytes));
    auto got = file->readAt({chunk.data(), want}, sent);
    if (got == 0) throw VeskError::transferFailed("file changed while sending");
    std::exception_ptr failure;
    try {
      auto writing = channel->write(ByteView(chunk.data(), got));
      co_await std::move(writing);
    } catch (...) {
      failure = channelFailure(std::current_exception(), cancellation, "transfer write failed: ");
    }
    if (failure) std::rethrow_exception(failure);
    sent += std::int64_t(got);
  }
}

// `work`, with its failure logged under `what` before it goes on to the
// caller: the engine reports a failure to the user, the log says why.
template <class T>
asio::awaitable<T> logFailure(asio::awaitable<T> work, std::string what) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return;
    } else {
      auto value = co_await std::move(work);
      co_return value;
    }
  } catch (const CancellationError&) {
    Logger::shared().log(LogLevel::info, "%{public}s cancelled", what);
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  Logger::shared().log(LogLevel::notice, "%{public}s failed: %{public}s", what, errorText(failure));
  std::rethrow_exception(failure);
}

// Why a step of a failing receive that only keeps what was received could
// not be done; the receive fails with its own error regardless.
void logKeepingFailed(const char* step, const Uuid& transferId) {
  Logger::shared().log(LogLevel::notice,
                       "receive of transfer %{public}s: %{public}s for resuming failed: %{public}s",
                       transferId.toString(), step, errorText(std::current_exception()));
}

std::string lowercaseAscii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// The first `count` characters (code points) of UTF-8 text.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size() && count > 0; --count) {
    ++i;
    while (i < text.size() && (std::uint8_t(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a code point.
std::string_view cutToBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (std::uint8_t(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

fs::path lastComponentOf(const fs::path& path) {
  auto name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  return name;
}

// The rename of a finished file becomes durable with its directory.
void synchronizeDirectory(const fs::path& directory) noexcept {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The body of a receive's waiter job: its outcome, success or failure, goes
// to `incoming`.
asio::awaitable<void> awaitIncoming(std::shared_ptr<TransferStreams> streams, Uuid id,
                                    std::string from,
                                    Completion<TransferStreams::Incoming> incoming,
                                    Completion<void> registered, CancellationToken token) {
  // However the wait ends, the receive is not left waiting for the registration.
  struct Released {
    Completion<void> registered;
    ~Released() { registered.complete(); }
  } released{registered};
  try {
    auto waiting =
        streams->expectTransfer(id, from, StreamTransport::streamWait, token, registered);
    incoming.complete(co_await std::move(waiting));
  } catch (...) {
    incoming.fail(std::current_exception());
  }
}

}  // namespace

StreamTransport::StreamTransport(std::shared_ptr<TransferStreams> streams,
                                 FilenameSanitizer sanitizer, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<FileManager> fileManager,
                                 std::shared_ptr<TransferPools> pools)
    : streams_(std::move(streams)),
      sanitizer_(std::move(sanitizer)),
      clock_(std::move(clock)),
      fileManager_(fileManager ? std::move(fileManager) : std::make_shared<LocalFileManager>()),
      pools_(pools ? std::move(pools) : std::make_shared<TransferPools>()) {}

MonotonicInstant StreamTransport::now() const { return clock_ ? clock_->now() : BootClock::now(); }

std::string StreamTransport::partialFileName(const TransferOffer& offer) const {
  std::string digits;
  auto hash = lowercaseAscii(offer.hash);
  for (char c : firstCharacters(hash, 16)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits.push_back(c);
  }
  // A sanitized name may use all 255 bytes a file name can have; the partial
  // name gives up the end of it rather than fail to exist.
  auto room = maxNameBytes - 2 - digits.size() - partialSuffix.size();
  auto name = sanitizer_.sanitize(offer.name);
  std::string out = ".";
  out += cutToBytes(name, room);
  out += ".";
  out += digits;
  out += partialSuffix;
  return out;
}

void StreamTransport::hashPrefix(const fs::path& path, std::int64_t count, Sha256& state,
                                 const CancellationToken& cancellation) {
  if (count <= 0) return;
  auto file = File::open(path, O_RDONLY);
  file.adviseSequential();
  std::vector<std::uint8_t> chunk(std::size_t(std::min<std::int64_t>(count, hashReadBytes)));
  std::int64_t hashed = 0;
  while (hashed < count) {
    cancellation.throwIfCancelled();
    auto want = std::size_t(std::min<std::int64_t>(count - hashed, hashReadBytes));
    auto got = file.readAt({chunk.data(), want}, hashed);
    if (got == 0) throw VeskError::transferFailed("file shorter than expected");
    state.update({chunk.data(), got});
    hashed += std::int64_t(got);
  }
}

asio::awaitable<TransferOffer> StreamTransport::prepare(fs::path fileAt,
                                                        CancellationToken cancellation) {
  struct stat st {};
  if (::stat(fileAt.c_str(), &st) != 0) throwErrno("stat", fileAt, errno);
  // Linux names are bytes; the offer's name is only a hint for the
  // receiver's own naming and must travel as JSON text. Made valid here,
  // before the hashing, rather than fail the encoding afterwards.
  auto name = FilenameSanitizer::validUtf8(lastComponentOf(fileAt).string());
  // Only a regular file has a size to stream.
  if (!S_ISREG(st.st_mode)) throw VeskError::transferFailed("cannot read size of " + name);
  auto size = std::int64_t(st.st_size);

  std::string hash;
  auto hashing = runBlocking(pools_->blocking(), [&fileAt, size, &hash, cancellation] {
    Sha256 state;
    hashPrefix(fileAt, size, state, cancellation);
    hash = state.finalizeHex();
  });
  co_await std::move(hashing);
  co_return TransferOffer{Uuid::random(), name, size, hash, std::nullopt};
}

asio::awaitable<void> StreamTransport::send(TransferOffer offer, fs::path fileAt, std::string to,
                                            std::int64_t resumeFrom, AwaitVerdict awaitVerdict,
                                            Progress progress, CancellationToken cancellation) {
  auto what = "send of transfer " + offer.transferId.toString() + " to " + to.substr(0, 12);
  return logFailure(sendFile(std::move(offer), std::move(fileAt), std::move(to), resumeFrom,
                             std::move(awaitVerdict), std::move(progress), std::move(cancellation)),
                    std::move(what));
}

asio::awaitable<void> StreamTransport::sendFile(TransferOffer offer, fs::path fileAt,
                                                std::string to, std::int64_t resumeFrom,
                                                AwaitVerdict awaitVerdict, Progress progress,
                                                CancellationToken cancellation) {
  if (resumeFrom < 0 || resumeFrom > offer.size) {
    throw VeskError::transferFailed("resume offset out of range");
  }
  auto opening =
      streams_->openTransfer(std::move(to), TransferHeader{offer.transferId, resumeFrom});
  auto channel = co_await std::move(opening);
  ChannelCloser closer{channel};
  auto file = std::make_shared<File>(File::open(fileAt, O_RDONLY));
  file->seek(resumeFrom);
  file->adviseSequential();

  // Closing the channel makes a write that is stuck on flow control fail.
  auto registration = cancellation.onCancel([channel] { channel->close(); });
  auto started = progress(resumeFrom);
  co_await std::move(started);

  // Reading the file and copying it into the stream run on the streaming
  // pool, so that the runtime's threads stay free for the network. The end
  // is reported through a Completion, not by co_spawn into this coroutine:
  // that would leave a pool thread holding the runtime's context while the
  // coroutine resumes, and perhaps while its owner tears the runtime down.
  Completion<void> streamed;
  asio::co_spawn(pools_->streaming(),
                 streamFile(channel, std::move(file), resumeFrom, offer.size, cancellation),
                 [streamed](std::exception_ptr error) {
                   if (error)
                     streamed.fail(error);
                   else
                     streamed.complete();
                 });
  auto waiting = streamed.wait();
  co_await std::move(waiting);
  {
    std::exception_ptr failure;
    try {
      auto finishing = channel->finish();
      co_await std::move(finishing);
    } catch (...) {
      failure = cancellation.isCancelled() ? std::make_exception_ptr(CancellationError())
                                           : std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }
  auto verdict = awaitVerdict();
  co_await std::move(verdict);
  // The registration, the file and then the channel are released here, on
  // success and on every failure alike.
}

asio::awaitable<fs::path> StreamTransport::receive(TransferOffer offer, std::string from,
                                                   fs::path into, Accept accept, Progress progress,
                                                   CancellationToken cancellation) {
  auto what = "receive of transfer " + offer.transferId.toString() + " from " + from.substr(0, 12);
  return logFailure(receiveFile(std::move(offer), std::move(from), std::move(into),
                                std::move(accept), std::move(progress), std::move(cancellation)),
                    std::move(what));
}

asio::awaitable<fs::path> StreamTransport::receiveFile(TransferOffer offer, std::string from,
                                                       fs::path into, Accept accept,
                                                       Progress progress,
                                                       CancellationToken cancellation) {
  fileManager_->createDirectories(into);
  auto partial = into.lexically_normal() / partialFileName(offer);

  std::int64_t resumeOffset = 0;
  if (auto attributes = fileManager_->attributes(partial)) resumeOffset = attributes->size;
  if (resumeOffset > offer.size) {
    try {
      fileManager_->removeItem(partial);
    } catch (...) {
    }
    resumeOffset = 0;
  }
  if (!fileManager_->attributes(partial)) {
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  auto started = progress(resumeOffset);
  co_await std::move(started);

  // The waiter is registered before the sender hears of the acceptance, so a
  // sender that connects at once finds it.
  Completion<TransferStreams::Incoming> incoming;
  auto executor = co_await asio::this_coro::executor;
  Completion<void> registered;
  auto waiter = Job::spawn(executor, [streams = streams_, id = offer.transferId, from, incoming,
                                      registered](CancellationToken token) {
    return awaitIncoming(streams, id, from, incoming, registered, token);
  });
  auto waiterCancel = cancellation.onCancel([waiter] { waiter.cancel(); });
  {
    std::exception_ptr failure;
    try {
      // The sender may connect as soon as it sees the acceptance.
      auto registering = registered.wait();
      co_await std::move(registering);
      auto accepting = accept(resumeOffset);
      co_await std::move(accepting);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      waiter.cancel();
      auto joining = waiter.join();
      co_await std::move(joining);
      std::rethrow_exception(failure);
    }
  }
  auto arriving = incoming.wait();
  auto arrived = co_await std::move(arriving);
  auto channel = arrived.first;
  auto senderOffset = arrived.second;
  waiterCancel.reset();
  auto streaming =
      receiveStream(std::move(offer), std::move(into), std::move(partial), std::move(channel),
                    senderOffset, resumeOffset, std::move(progress), std::move(cancellation));
  co_return co_await std::move(streaming);
}

asio::awaitable<fs::path> StreamTransport::receiveStream(
    TransferOffer offer, fs::path into, fs::path partial, std::shared_ptr<TransferChannel> channel,
    std::int64_t senderOffset, std::int64_t resumeOffset, Progress progress,
    CancellationToken cancellation) {
  ChannelCloser closer{channel};

  if (senderOffset != resumeOffset) {
    throw VeskError::transferFailed("sender resumed from " + std::to_string(senderOffset) +
                                    ", expected " + std::to_string(resumeOffset));
  }

  auto state = std::make_shared<Sha256>();
  if (resumeOffset > 0) {
    auto rehashing = runBlocking(pools_->blocking(), [partial, resumeOffset, state, cancellation] {
      hashPrefix(partial, resumeOffset, *state, cancellation);
    });
    co_await std::move(rehashing);
  }

  // O_NOFOLLOW: a link planted under the partial name must not redirect the
  // bytes elsewhere.
  auto opened = File::open(partial, O_RDWR | O_NOFOLLOW);
  opened.truncate(resumeOffset);
  opened.seekToEnd();
  auto ring = std::make_shared<ReceiveRing>(std::move(opened), resumeOffset, std::move(*state),
                                            pools_->streaming());
  auto& file = ring->file();

  std::int64_t received = resumeOffset;
  auto lastReport = now();

  std::exception_ptr failure;
  {
    auto registration = cancellation.onCancel([channel] { channel->close(); });
    try {
      for (;;) {
        cancellation.throwIfCancelled();
        auto room = ring->room();
        if (room.empty()) {
          auto waiting = ring->waitForRoom();
          co_await std::move(waiting);
          room = ring->room();
        }
        std::size_t got = 0;
        {
          std::exception_ptr readFailure;
          try {
            auto reading = channel->read(room);
            got = co_await std::move(reading);
          } catch (...) {
            readFailure =
                channelFailure(std::current_exception(), cancellation, "transfer read failed: ");
          }
          if (readFailure) std::rethrow_exception(readFailure);
        }
        if (got == 0) break;
        received += std::int64_t(got);
        if (received > offer.size) {
          throw VeskError::transferFailed("sender sent more than it offered");
        }
        ring->publish(got);
        auto instant = now();
        if (instant - lastReport >= TransferChunk::progressInterval) {
          lastReport = instant;
          auto reporting = progress(received);
          co_await std::move(reporting);
          cancellation.throwIfCancelled();
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Whichever way the loop ended, the worker finishes what it was given
  // before the file and the hash are touched here.
  auto draining = ring->drain();
  auto workerFailure = co_await std::move(draining);
  if (!failure) {
    failure = workerFailure;
    if (!failure) {
      try {
        ring->writeRest();
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    // Keep every byte that was received, so the next attempt resumes after
    // them (it re-hashes what is on disk).
    try {
      ring->writeRest();
    } catch (...) {
      logKeepingFailed("writing what was received", offer.transferId);
    }
    try {
      file.synchronize();
    } catch (...) {
      logKeepingFailed("flushing the partial file", offer.transferId);
    }
    file.closeQuietly();
    std::rethrow_exception(failure);
  }
  auto ended = progress(received);
  co_await std::move(ended);

  if (received != offer.size) {
    try {
      file.synchronize();
    } catch (...) {
      logKeepingFailed("flushing the partial file", offer.transferId);
    }
    throw VeskError::transferFailed("stream ended at " + std::to_string(received) + " of " +
                                    std::to_string(offer.size) + " bytes");
  }
  if (ring->state().finalizeHex() != lowercaseAscii(offer.hash)) {
    file.closeQuietly();
    try {
      fileManager_->removeItem(partial);
    } catch (...) {
      // The next attempt finds the same wrong bytes and fails again: say so.
      Logger::shared().log(LogLevel::error,
                           "receive of transfer %{public}s: removing the partial file with a "
                           "wrong hash failed: %{public}s",
                           offer.transferId.toString(), errorText(std::current_exception()));
    }
    throw VeskError::transferFailed("hash mismatch");
  }

  auto flushing = runBlocking(pools_->blocking(), [&file] { file.synchronize(); });
  co_await std::move(flushing);
  file.close();
  auto destination = sanitizer_.destinationURL(offer.name, into, *fileManager_);
  fileManager_->moveItem(partial, destination);
  synchronizeDirectory(destination.parent_path());
  co_return destination;
}

}  // namespace vesk
