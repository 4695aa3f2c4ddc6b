/*
 * Turns the cause of a close into text and brings up endpoints. bind() is no coroutine itself: it
 * constructs the core during the call and keeps a failure as an exception_ptr. The awaitable it
 * returns then runs on the core's strand, where it either rethrows that failure or starts the core
 * and wraps it in the Endpoint handed to the caller.
 */
#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/EndpointCore.hpp>
#include <PeerNet/detail/EndpointImpl.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <string>

namespace peernet {

std::string CloseInfo::describe() const {
  auto withReason = [&](std::string text) {
    if (!reason.empty()) text += ": " + reason;
    return text;
  };
  switch (kind) {
    case Kind::application:
      return withReason(std::string(byPeer ? "closed by peer" : "closed") + " with code " +
                        std::to_string(code));
    case Kind::transport: {
      char hex[32];
      // Code 296 prints as 0x128; 32 bytes hold the longest 64-bit value, 18 characters and the
      // terminator.
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
      return withReason(std::string("transport error ") + hex + (byPeer ? " from peer" : ""));
    }
    case Kind::idleTimeout:
      return "idle timeout";
    case Kind::reset:
      return "stateless reset by peer";
    case Kind::endpointClosed:
      return "endpoint closed";
  }
  return "closed";
}

asio::awaitable<std::shared_ptr<Endpoint>> Endpoint::bind(
    asio::any_io_executor executor, SecretKey secretKey, std::vector<std::string> alpns,
    std::optional<asio::ip::udp::endpoint> bindAddress, EndpointOptions options) {
  std::shared_ptr<detail::EndpointCore> core;
  std::exception_ptr error;
  try {
    core = std::make_shared<detail::EndpointCore>(executor, std::move(secretKey), std::move(alpns),
                                                  bindAddress, std::move(options));
  } catch (const Error&) {
    error = std::current_exception();
  } catch (const std::exception& e) {
    error = std::make_exception_ptr(Error(Error::Kind::bind, e.what()));
  }
  // With no core there is no strand, so the caller's executor runs the coroutine that only
  // rethrows.
  auto strand = core ? core->strand() : executor;
  auto body = [core, error]() -> asio::awaitable<std::shared_ptr<Endpoint>> {
    if (error) std::rethrow_exception(error);
    core->start();
    co_return std::make_shared<detail::EndpointImpl>(core);
  };
  return asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace peernet
