#pragma once

#include <VeskHost/DaemonBackend.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>

namespace vesk::host {

// Answers one control request (every operation but "watch"): checks what the
// user typed, so that a wrong contact, file, link or transfer id is refused
// before anything is done, then calls the backend. The answer is the
// protocol's ok or failure document; it never throws.
class RequestHandler {
 public:
  explicit RequestHandler(std::shared_ptr<DaemonBackend> backend) : backend_(std::move(backend)) {}

  asio::awaitable<nlohmann::json> handle(nlohmann::json request);

 private:
  asio::awaitable<nlohmann::json> dispatch(const nlohmann::json& request);
  asio::awaitable<nlohmann::json> pair(const nlohmann::json& request);
  asio::awaitable<nlohmann::json> send(const nlohmann::json& request);
  asio::awaitable<nlohmann::json> transfers();
  asio::awaitable<nlohmann::json> respond(const nlohmann::json& request, bool accept);
  asio::awaitable<nlohmann::json> cancel(const nlohmann::json& request);
  // The record a full id or an unambiguous prefix of one (at least four
  // characters, any case) names.
  asio::awaitable<Transfer> findTransfer(const std::string& text);

  std::shared_ptr<DaemonBackend> backend_;
};

}  // namespace vesk::host
