#pragma once

#include <VeskHost/ControlSocket.hpp>
#include <VeskHost/DaemonBackend.hpp>
#include <VeskHost/RequestHandler.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <set>

namespace vesk::host {

// The daemon's end of the control socket. Only processes of this user get an
// answer: the socket is owner-only and each connection's peer credentials are
// checked. Each connection carries one request (see ControlProtocol).
class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  ControlServer(asio::any_io_executor executor, std::shared_ptr<DaemonBackend> backend,
                ControlSocket location);
  ~ControlServer();

  // Takes the state directory's daemon lock and listens. Throws
  // std::runtime_error when another daemon holds the lock, or the socket
  // cannot be made.
  void start();
  // Stops listening, hangs up every connection and removes the socket; waits
  // until that is done. Idempotent. Not to be called on the server's executor.
  void stop();

  const ControlSocket& location() const { return location_; }

 private:
  struct Session;
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Session> session);
  asio::awaitable<void> stream(std::shared_ptr<Session> session);
  static asio::awaitable<void> waitForHangUp(std::shared_ptr<Session> session);
  static asio::awaitable<void> pump(std::shared_ptr<Session> session);
  void closeAll();

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<DaemonBackend> backend_;
  RequestHandler handler_;
  ControlSocket location_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::set<std::shared_ptr<Session>> sessions_;
  int lockFd_ = -1;
  bool listening_ = false;
};

}  // namespace vesk::host
