/*
 * Carries requests to the daemon over a Unix socket and turns its answer lines into results or
 * exceptions. A plain request opens a connection, writes one line, reads one line and closes. A
 * watch keeps the connection open, and its holder calls answer() once for the snapshot before
 * nextTransfer(). Both readers take lines from one buffer, so bytes that arrive early wait for the
 * next call.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <VeskHost/ControlClient.hpp>
#include <VeskHost/ControlProtocol.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vesk::host {

namespace {

nlohmann::json resultOf(const nlohmann::json& answer) {
  if (!answer.is_object()) throw RequestFailed("the daemon sent something that is not an answer");
  // A missing "ok" counts as a refusal, and a missing "result" becomes null, not an error.
  if (answer.value("ok", false)) return answer.value("result", nlohmann::json());
  throw RequestFailed(answer.value("error", std::string("the daemon refused the request")));
}

}  // namespace

ControlConnection::~ControlConnection() { ::close(fd_); }

void ControlConnection::send(const nlohmann::json& request) {
  auto text = ControlProtocol::line(request);
  std::size_t done = 0;
  // A stream socket may take just part of the text, so the loop goes on from `done`. MSG_NOSIGNAL
  // turns a closed peer into an error here, where SIGPIPE would by default end the process.
  while (done < text.size()) {
    auto n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw DaemonUnavailable("the daemon hung up");
    done += static_cast<std::size_t>(n);
  }
}

std::string ControlConnection::readLine() {
  for (;;) {
    auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      auto line = buffer_.substr(0, end);
      // What follows the newline stays: with "a\nb" buffered, this returns "a" and leaves "b" for
      // the next call.
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > ControlProtocol::maxLineBytes) {
      throw RequestFailed("the daemon sent a line that is too long");
    }
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw DaemonUnavailable("the daemon stopped");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json ControlConnection::answer() {
  // Parsing without exceptions yields a discarded value for bad JSON; that is no object, so
  // resultOf() reports it as RequestFailed.
  auto answer = nlohmann::json::parse(readLine(), nullptr, false);
  return resultOf(answer);
}

nlohmann::json ControlConnection::nextTransfer() {
  auto line = nlohmann::json::parse(readLine(), nullptr, false);
  if (!line.is_object() || !line.contains("transfer")) {
    throw RequestFailed("the daemon sent something that is not a transfer");
  }
  return line["transfer"];
}

ControlClient::ControlClient(std::filesystem::path stateDirectory)
    : stateDirectory_(std::move(stateDirectory)),
      location_(ControlSocket::forStateDirectory(stateDirectory_)) {}

ControlClient::ControlClient(ControlSocket location, std::filesystem::path stateDirectory)
    : stateDirectory_(std::move(stateDirectory)), location_(std::move(location)) {}

int ControlClient::connect() const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = location_.socket.string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw DaemonUnavailable("no daemon is running for " + stateDirectory_.string() +
                            " (start one with `vesk daemon`)");
  }
  return fd;
}

nlohmann::json ControlClient::request(const nlohmann::json& request) const {
  // The connection takes over the descriptor and closes it on return or throw.
  ControlConnection connection(connect());
  connection.send(request);
  return connection.answer();
}

std::unique_ptr<ControlConnection> ControlClient::watch() const {
  auto connection = std::make_unique<ControlConnection>(connect());
  connection->send({{"op", "watch"}});
  return connection;
}

}  // namespace vesk::host
