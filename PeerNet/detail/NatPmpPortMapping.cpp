/*
 * Asks the default gateway for UDP port mappings by NAT-PMP, blocking the calling thread
 * meanwhile. Mapping takes two exchanges on one session, first for the public address and then for
 * the port, since the mapping answer carries no address. Each request is sent and then awaited in
 * Session::answer under a deadline of its own, so one map call can wait about twice answerWait_.
 */
#define ENABLE_STRNATPMPERR
#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>

#include <PeerNet/detail/NatPmpPortMapping.hpp>
#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <string>

namespace peernet::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::string natpmpError(int code) {
  const char* text = strnatpmperr(code);
  return std::string(text ? text : "error") + " (" + std::to_string(code) + ")";
}

// One exchange with the gateway, opened and closed around each use: the
// default gateway may have changed in between.
class Session {
 public:
  Session() {
    int r = initnatpmp(&n_, 0, 0);
    if (r < 0) throw PortMappingError("no gateway to ask: " + natpmpError(r));
    open_ = true;
    in_addr gateway{};
    gateway.s_addr = n_.gateway;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &gateway, text, sizeof text);
    router_ = std::string(text) + ":" + std::to_string(NATPMP_PORT);
  }
  ~Session() {
    if (open_) closenatpmp(&n_);
  }
  // A copy would close the same socket a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  natpmp_t* get() { return &n_; }
  const std::string& router() const { return router_; }

  // The answer to the request just sent, of `type`, within `wait`.
  natpmpresp_t answer(std::uint16_t type, std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    for (;;) {
      natpmpresp_t response{};
      // This call also resends the request when its retry time has come, so the loop has to come
      // back here even if poll ended with nothing to read.
      int r = readnatpmpresponseorretry(&n_, &response);
      if (r == 0) {
        if (response.type != type)
          throw PortMappingError("the gateway at " + router_ + " answered another request");
        return response;
      }
      if (r != NATPMP_TRYAGAIN)
        throw PortMappingError("the gateway at " + router_ + " refused: " + natpmpError(r));
      auto now = Clock::now();
      if (now >= deadline)
        throw PortMappingError("the gateway at " + router_ + " did not answer within " +
                               std::to_string(wait.count()) + " ms");
      // Until the library's next retry, but never past our deadline.
      timeval retry{};
      // Cut down to whole milliseconds, which is why poll gets one more: a remainder under 1 ms
      // would otherwise make it return at once and the loop spin. With 2000 ms to the deadline and
      // 250 ms to the retry, poll waits 251 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (getnatpmprequesttimeout(&n_, &retry) == 0)
        left = std::min(left, std::chrono::milliseconds(
                                  std::max<long>(0, retry.tv_sec * 1000 + retry.tv_usec / 1000)));
      pollfd p{n_.s, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

 private:
  natpmp_t n_{};
  bool open_ = false;
  std::string router_;
};

}  // namespace

PortMapping NatPmpPortMapping::map(std::uint16_t internalPort, std::uint16_t externalPort,
                                   std::chrono::seconds lifetime) {
  Session s;
  int r = sendpublicaddressrequest(s.get());
  if (r < 0) throw PortMappingError("could not ask " + s.router() + ": " + natpmpError(r));
  auto publicAddress = s.answer(NATPMP_RESPTYPE_PUBLICADDRESS, answerWait_);
  // The library gives the address in network byte order; address_v4 takes the number in host
  // order.
  asio::ip::address_v4 address(ntohl(publicAddress.pnu.publicaddress.addr.s_addr));

  // The external port is only a wish, and 0 wishes for the internal port's number. The gateway may
  // grant another, so the result is built from mappedpublicport.
  r = sendnewportmappingrequest(s.get(), NATPMP_PROTOCOL_UDP, internalPort,
                                externalPort ? externalPort : internalPort,
                                static_cast<std::uint32_t>(lifetime.count()));
  if (r < 0) throw PortMappingError("could not ask " + s.router() + ": " + natpmpError(r));
  auto mapped = s.answer(NATPMP_RESPTYPE_UDPPORTMAPPING, answerWait_).pnu.newportmapping;
  if (mapped.privateport != internalPort)
    throw PortMappingError("the gateway at " + s.router() + " mapped another port (" +
                           std::to_string(mapped.privateport) + ")");
  // Passed on, a lifetime of 0 would be read by PortMapper as a mapping without a lease.
  if (mapped.lifetime == 0)
    throw PortMappingError("the gateway at " + s.router() + " granted no lease");
  return {asio::ip::udp::endpoint(address, mapped.mappedpublicport),
          std::chrono::seconds(mapped.lifetime), s.router()};
}

// The mapping itself is not looked at, because the request names only the protocol and the private
// port.
void NatPmpPortMapping::unmap(const PortMapping&, std::uint16_t internalPort) {
  try {
    Session s;
    // A lease of 0 deletes our mapping of the private port.
    if (sendnewportmappingrequest(s.get(), NATPMP_PROTOCOL_UDP, internalPort, 0, 0) < 0) return;
    // Waiting lets a lost request be sent again. Half the usual time, 1000 ms of the default 2000,
    // limits how long the caller is held up.
    s.answer(NATPMP_RESPTYPE_UDPPORTMAPPING, answerWait_ / 2);
  } catch (const PortMappingError&) {
    // The lease ends by itself.
  }
}

}  // namespace peernet::detail
