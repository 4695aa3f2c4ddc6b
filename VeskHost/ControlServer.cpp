/*
 * Runs the daemon's end of the control socket, with one coroutine for each accepted connection.
 * acceptLoop() checks the peer's user and hands the socket to serve(), which either writes a
 * single answer or, for a watch, lets stream() send a snapshot and then the changes until one side
 * ends. The acceptor, the sessions and their coroutines run on strand_, which is why sessions_
 * needs no lock; stop() posts its cleanup to that strand for the same reason.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <VeskHost/ControlProtocol.hpp>
#include <VeskHost/ControlServer.hpp>
#include <VeskKit/Logger.hpp>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::host {

using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

// One accepted connection, shared by its coroutine and sessions_ so that closeAll() can end it
// from outside. hangUp() may run twice, from closeAll() and again at the end of serve(), so socket
// errors are ignored; `watch` is null unless the request was a watch.
struct ControlServer::Session {
  explicit Session(stream_protocol::socket s) : socket(std::move(s)) {}
  stream_protocol::socket socket;
  std::unique_ptr<TransferWatch> watch;

  void hangUp() {
    std::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
    if (watch) watch->close();
  }
};

ControlServer::ControlServer(asio::any_io_executor executor, std::shared_ptr<DaemonBackend> backend,
                             ControlSocket location)
    : strand_(asio::make_strand(executor)),
      backend_(backend),
      handler_(std::move(backend)),
      location_(std::move(location)),
      acceptor_(strand_) {}

ControlServer::~ControlServer() {
  // Closing the descriptor gives up the flock. stop() leaves it held, so no second daemon can
  // start until this object is gone.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void ControlServer::start() {
  location_.prepareDirectory();
  lockFd_ = ::open(location_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open " + location_.lock.string());
  }
  // LOCK_NB makes a taken lock fail at once, where the call would otherwise wait for the other
  // daemon to exit. The kernel drops the lock when its holder dies, so a leftover lock file blocks
  // nobody.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    throw std::runtime_error("a daemon is already running for this state directory");
  }
  // Holding the lock, any socket left here is a dead daemon's.
  std::error_code ignored;
  std::filesystem::remove(location_.socket, ignored);

  acceptor_.open(stream_protocol());
  // Made owner-only from the start; nothing else of this process creates
  // files while the daemon starts.
  auto previous = ::umask(0177);
  std::error_code error;
  // bind() creates the socket file with mode 0777 less the umask 0177, that is 0600. The error
  // goes into a variable so that the umask is restored before any throw.
  acceptor_.bind(stream_protocol::endpoint(location_.socket.string()), error);
  ::umask(previous);
  if (error) {
    throw std::system_error(error, "cannot listen on " + location_.socket.string());
  }
  ::chmod(location_.socket.c_str(), 0600);
  acceptor_.listen();
  listening_ = true;
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
}

void ControlServer::stop() {
  if (!listening_) return;
  listening_ = false;
  asio::post(strand_, asio::use_future([this] { closeAll(); })).get();
  std::error_code ignored;
  std::filesystem::remove(location_.socket, ignored);
}

void ControlServer::closeAll() {
  std::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& session : sessions_) session->hangUp();
  sessions_.clear();
}

asio::awaitable<void> ControlServer::acceptLoop() {
  while (acceptor_.is_open()) {
    stream_protocol::socket socket(strand_);
    std::error_code error;
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      Logger::shared().log(LogLevel::error, "control socket: accept failed: %{public}s",
                           error.message());
      continue;
    }
    // An id that no user has; it stays in place when peerUid() throws, so a peer that cannot be
    // identified is refused below.
    uid_t uid = ~uid_t(0);
    try {
      uid = peerUid(socket.native_handle());
    } catch (const std::exception&) {
    }
    if (uid != ::geteuid()) {
      Logger::shared().log(LogLevel::notice, "control socket: refused a connection of user %ld",
                           static_cast<long>(uid));
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    sessions_.insert(session);
    asio::co_spawn(strand_, serve(session), asio::detached);
  }
}

asio::awaitable<void> ControlServer::serve(std::shared_ptr<Session> session) {
  // Keeps the server alive until the session has left sessions_, even if its owner lets go
  // meanwhile.
  auto self = shared_from_this();
  try {
    std::string buffer;
    // The buffer is capped at maxLineBytes: if no newline has come by then, the read throws and
    // the catch below leads to the hang-up.
    auto length = co_await asio::async_read_until(
        session->socket, asio::dynamic_buffer(buffer, ControlProtocol::maxLineBytes), '\n',
        asio::use_awaitable);
    auto request =
        nlohmann::json::parse(buffer.substr(0, length), nullptr, /*allow_exceptions=*/false);
    if (request.is_object() && request.value("op", "") == "watch") {
      co_await stream(session);
    } else {
      // Not co_await inside a conditional expression: g++ 12 miscompiles it.
      nlohmann::json answer;
      if (request.is_discarded()) {
        answer = ControlProtocol::failure("a request is one JSON document a line");
      } else {
        answer = co_await handler_.handle(std::move(request));
      }
      auto text = ControlProtocol::line(answer);
      co_await asio::async_write(session->socket, asio::buffer(text), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client hung up or sent too much; nothing to answer.
  }
  session->hangUp();
  sessions_.erase(session);
}

asio::awaitable<void> ControlServer::stream(std::shared_ptr<Session> session) {
  // Watching first, so no change between the snapshot and the stream is lost;
  // a record seen twice is only shown twice.
  session->watch = backend_->watch();
  nlohmann::json request = {{"op", "transfers"}};
  auto snapshot = co_await handler_.handle(std::move(request));
  auto first = ControlProtocol::line(snapshot);
  co_await asio::async_write(session->socket, asio::buffer(first), asio::use_awaitable);

  // Waits until both halves have ended, and each ends the other: a client's hang-up closes the
  // watch, and a finished pump shuts the socket down. Without either of these stream() could wait
  // on a half that has no reason to end.
  auto both = waitForHangUp(session) && pump(session);
  co_await std::move(both);
}

asio::awaitable<void> ControlServer::waitForHangUp(std::shared_ptr<Session> session) {
  std::array<char, 1> byte{};
  std::error_code error;
  // What the client sends during a watch is read and thrown away; the read is there to notice end
  // of file or an error.
  while (!error) {
    co_await session->socket.async_read_some(asio::buffer(byte),
                                             asio::redirect_error(asio::use_awaitable, error));
  }
  session->watch->close();
}

asio::awaitable<void> ControlServer::pump(std::shared_ptr<Session> session) {
  try {
    while (auto record = co_await session->watch->next()) {
      auto document =
          nlohmann::json{{"transfer", ControlProtocol::transferJson(
                                          *record, ControlProtocol::needsAnswer(*record))}};
      auto text = ControlProtocol::line(document);
      co_await asio::async_write(session->socket, asio::buffer(text), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
  // Ends the other half, which waits on the socket.
  std::error_code ignored;
  session->socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
  session->socket.cancel(ignored);
}

}  // namespace vesk::host
