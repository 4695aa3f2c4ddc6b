#pragma once

#include <PeerNet/Endpoint.hpp>
#include <PeerNet/detail/PortMapperClock.hpp>
#include <PeerNet/detail/PortMappingProtocol.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peernet::detail {

struct PortMapperOptions {
  std::chrono::seconds lifetime{3600};  // the lease asked for
  // After a failed renewal, tried again this often until the lease ends.
  std::chrono::seconds retryEvery{60};
  // Once a lease has lapsed, asked for anew this often.
  std::chrono::seconds restartEvery{300};
};

// Keeps a public port on the home router mapped to the endpoint's own port:
// asks each protocol in turn (our own port first), renews at half the lease,
// and deletes the mapping when stopped. Where no router offers one, or it
// refuses, it logs why and gives up. Every call to a protocol runs on a
// thread of its own, never the endpoint's strand.
class PortMapper {
 public:
  using Options = PortMapperOptions;
  // The mapping we hold, or nullopt once it is lost. On the mapper's thread.
  using Changed = std::function<void(const std::optional<PortMapping>&)>;
  // Our own addresses, which a router may not claim as its public one. On
  // the mapper's thread.
  using OwnAddresses = std::function<std::vector<asio::ip::address>()>;

  // `finished` is the thread's last call, once it has deleted the mapping
  // or given up.
  PortMapper(std::vector<std::unique_ptr<PortMappingProtocol>> protocols,
             std::uint16_t internalPort, OwnAddresses ownAddresses, Changed changed, LogHook log,
             std::shared_ptr<PortMapperClock> clock = std::make_shared<SteadyPortMapperClock>(),
             Options options = {}, std::function<void()> finished = {});
  // Stops, then waits for the thread: at most one bounded call to a router.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Returns at once. The thread deletes the mapping it holds, if any, and
  // ends; a call to a router under way finishes first.
  void stop();

  // Why an answer is no use, or empty when it is: a public address that is
  // unspecified, loopback, multicast, private or one of ours, port 0, a
  // lease too short to renew in time.
  static std::string implausible(const PortMapping& mapping,
                                 const std::vector<asio::ip::address>& own);

 private:
  struct Held {
    PortMapping mapping;
    PortMappingProtocol* by = nullptr;
    PortMapperClock::TimePoint granted;
  };

  void run();
  std::optional<Held> acquire(bool quietly);
  PortMapping ask(PortMappingProtocol& protocol, std::uint16_t externalPort);
  PortMapperClock::TimePoint renewalTime(const Held& held) const;
  PortMapperClock::TimePoint expiryTime(const Held& held) const;
  void log(LogLevel level, const std::string& message) const;

  std::vector<std::unique_ptr<PortMappingProtocol>> protocols_;
  std::uint16_t internalPort_;
  OwnAddresses ownAddresses_;
  Changed changed_;
  LogHook log_;
  std::function<void()> finished_;  // the thread's last act
  std::shared_ptr<PortMapperClock> clock_;
  Options options_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace peernet::detail
