#pragma once

#include <VeskHost/ControlSocket.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::host {

// No daemon answers for the state directory (exit status 2).
class DaemonUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon refused or failed a request; what() is its one-line message.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection to the daemon: a request, its answer and, for "watch", the
// changed records as they come.
class ControlConnection {
 public:
  explicit ControlConnection(int fd) : fd_(fd) {}
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  void send(const nlohmann::json& request);
  // The answer's "result"; throws RequestFailed for a refusal.
  nlohmann::json answer();
  // The next changed record (the "transfer" object) of a watch; throws
  // DaemonUnavailable when the daemon hangs up.
  nlohmann::json nextTransfer();

 private:
  std::string readLine();
  int fd_;
  std::string buffer_;
};

// The commands' end of the control socket: one connection per request.
class ControlClient {
 public:
  explicit ControlClient(std::filesystem::path stateDirectory);
  // The daemon at `location`; `stateDirectory` only names it in messages.
  ControlClient(ControlSocket location, std::filesystem::path stateDirectory);

  // The request's "result"; throws RequestFailed or DaemonUnavailable.
  nlohmann::json request(const nlohmann::json& request) const;
  // Sends "watch"; the connection's answer() is the records as they stand.
  std::unique_ptr<ControlConnection> watch() const;

 private:
  int connect() const;
  std::filesystem::path stateDirectory_;
  ControlSocket location_;
};

}  // namespace vesk::host
