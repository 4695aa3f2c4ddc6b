/*
 * Opens UDP ports on the local router through miniupnpc. map() finds the router by discovery when
 * none is remembered, asks it for its public address, then requests the mapping, falling back to a
 * permanent lease or another external port if the router demands it. The router found stays in
 * gateway_ for later calls, until forget() drops it after a failed exchange. The library calls
 * block the calling thread on the network. Failures of map() are thrown as PortMappingError, while
 * unmap() ignores them.
 */
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <PeerNet/detail/UpnpPortMapping.hpp>
#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

namespace peernet::detail {

namespace {

// UPnP error codes (IGD WANIPConnection).
constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;
constexpr std::size_t kMaxDevices = 4;

std::string upnpError(int code) {
  // The library has no text for some codes and returns null, which must not reach std::string.
  const char* text = strupnperror(code);
  return text ? std::string(text) + " (" + std::to_string(code) + ")"
              : "error " + std::to_string(code);
}

// Text from the router, fit to be logged: printable and short.
std::string printable(const char* text, std::size_t max = 64) {
  std::string out;
  // The cast matters: isprint is undefined for negative values, which a plain char above 127 can
  // be.
  for (std::size_t i = 0; text[i] && i < max; ++i)
    out += std::isprint(static_cast<unsigned char>(text[i])) ? text[i] : '?';
  return out;
}

std::uint16_t parsePort(const char* text) {
  unsigned value = 0;
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  // The whole text has to be a number from 1 to 65535: "80x" stops before end, an empty text or
  // "-1" sets ec, and "0" and "65536" fail the range check.
  if (ec != std::errc() || ptr != end || value == 0 || value > 65535)
    throw PortMappingError("the router's port \"" + printable(text) + "\" does not parse");
  return static_cast<std::uint16_t>(value);
}

// "host:port" of an "http://host:port/path" URL.
std::string hostOf(const char* url) {
  std::string s = printable(url, 256);
  auto start = s.find("://");
  // After "http" the separator is at 4, so the host starts at 7; without a separator it starts at
  // 0. If no slash follows, end is npos and min() below makes it the end of the string.
  start = start == std::string::npos ? 0 : start + 3;
  auto end = s.find('/', start);
  return s.substr(start, std::min(end, s.size()) - start);
}

}  // namespace

// Owns the URL strings the library allocates. They start out null, so the destructor can run even
// if discovery fails before they are filled.
struct UpnpPortMapping::Gateway {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = {};
  ~Gateway() { FreeUPNPUrls(&urls); }
};

UpnpPortMapping::UpnpPortMapping(std::chrono::milliseconds discoveryWait)
    : discoveryWait_(discoveryWait) {}

UpnpPortMapping::~UpnpPortMapping() = default;

void UpnpPortMapping::forget() { gateway_.reset(); }

void UpnpPortMapping::discover() {
  int error = 0;
  // Waits up to discoveryWait_, in milliseconds, for answers over IPv4 (the 0), with a multicast
  // TTL of 2.
  UPNPDev* devices = upnpDiscover(static_cast<int>(discoveryWait_.count()), nullptr, nullptr,
                                  UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) throw PortMappingError("no router answered SSDP");
  // Each device is then asked for its description, each for up to the
  // library's timeouts: anyone on the network can answer SSDP, many times.
  UPNPDev* last = devices;
  // Moves at most three steps, to the fourth device; the list is cut after it and the tail freed
  // on its own.
  for (std::size_t i = 1; i < kMaxDevices && last->pNext; ++i) last = last->pNext;
  if (last->pNext) {
    freeUPNPDevlist(last->pNext);
    last->pNext = nullptr;
  }
  auto gateway = std::make_unique<Gateway>();
  int found = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, gateway->lanAddress,
                               sizeof gateway->lanAddress);
  // urls and data hold copies of what they need, so the list can go now, before any of the throws
  // below.
  freeUPNPDevlist(devices);
  gateway->lanAddress[sizeof gateway->lanAddress - 1] = 0;
  switch (found) {
    case 1:
      break;
    case 2:
      throw PortMappingError("the router says it is not connected");
    default:
      throw PortMappingError("no internet gateway device among the UPnP devices");
  }
  if (!gateway->urls.controlURL || !*gateway->urls.controlURL)
    throw PortMappingError("the router gave no control URL");
  gateway_ = std::move(gateway);
}

PortMapping UpnpPortMapping::map(std::uint16_t internalPort, std::uint16_t externalPort,
                                 std::chrono::seconds lifetime) {
  // If discover() throws, gateway_ stays empty and the next call searches again.
  if (!gateway_) discover();
  auto& g = *gateway_;
  const char* control = g.urls.controlURL;
  const char* service = g.data.first.servicetype;
  // A copy, because forget() frees the strings behind control and service, and the error messages
  // still name the router afterwards.
  std::string router = hostOf(control);

  // Sized past the 16 bytes the library writes at most, and ended whatever
  // the router sent.
  char externalIp[64] = {};
  int r = UPNP_GetExternalIPAddress(control, service, externalIp);
  externalIp[sizeof externalIp - 1] = 0;
  if (r != UPNPCOMMAND_SUCCESS) {
    forget();
    throw PortMappingError("the router at " + router +
                           " did not give its public address: " + upnpError(r));
  }
  std::error_code ec;
  auto address = asio::ip::make_address_v4(externalIp, ec);
  if (ec)
    throw PortMappingError("the router's public address \"" + printable(externalIp) +
                           "\" does not parse");

  auto in = std::to_string(internalPort);
  auto lease = std::to_string(lifetime.count());
  // An externalPort of 0 states no preference, so the internal number is tried: ports 5000 and 0
  // ask for 5000 outside.
  auto ext = std::to_string(externalPort ? externalPort : internalPort);
  r = UPNP_AddPortMapping(control, service, ext.c_str(), in.c_str(), g.lanAddress, "vesk", "UDP",
                          nullptr, lease.c_str());
  if (r == kOnlyPermanentLeasesSupported) {
    // A lease of "0" has no expiry. It also carries over to the request for another port below,
    // and the result then reports a lifetime of 0.
    lease = "0";
    r = UPNP_AddPortMapping(control, service, ext.c_str(), in.c_str(), g.lanAddress, "vesk", "UDP",
                            nullptr, lease.c_str());
  }
  if (r == kConflictInMappingEntry) {
    // Our port is someone else's there: let the router choose one.
    char reserved[16] = {};
    r = UPNP_AddAnyPortMapping(control, service, ext.c_str(), in.c_str(), g.lanAddress, "vesk",
                               "UDP", nullptr, lease.c_str(), reserved);
    reserved[sizeof reserved - 1] = 0;
    // ext must become the port the router chose, as the returned endpoint is built from it and
    // unmap() later deletes by that number.
    if (r == UPNPCOMMAND_SUCCESS) ext = std::to_string(parsePort(reserved));
  }
  if (r != UPNPCOMMAND_SUCCESS) {
    // Negative codes come from the library itself; positive ones are the router's own refusal,
    // which shows it still answers, so it is kept.
    if (r < 0) forget();  // no answer, or not one we understand
    throw PortMappingError("the router at " + router + " refused the mapping: " + upnpError(r));
  }
  return {asio::ip::udp::endpoint(address, parsePort(ext.c_str())),
          std::chrono::seconds(lease == "0" ? 0 : lifetime.count()), router};
}

void UpnpPortMapping::unmap(const PortMapping& mapping, std::uint16_t) {
  // Without a remembered router nothing is sent and no new search starts; the mapping then stays
  // until its lease runs out, if it has one.
  if (!gateway_) return;
  auto ext = std::to_string(mapping.external.port());
  UPNP_DeletePortMapping(gateway_->urls.controlURL, gateway_->data.first.servicetype, ext.c_str(),
                         "UDP", nullptr);
}

}  // namespace peernet::detail
