// Moves N bytes through one stream between two endpoints in two processes.
//   peernet_transfer serve --bytes N [--listen IP:PORT]
//       prints node_id= and port=, receives and checks one stream.
//   peernet_transfer send --to NODEID [--addr IP:PORT] --bytes N
//       dials (by address, or by node id alone through discovery) and sends.
// Both print their figures as key=value lines. --one-thread runs the
// endpoint on the application's thread.
#include <sys/resource.h>

#include <PeerNet/Endpoint.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace peernet;
constexpr const char* kAlpn = "peernet/bench/1";

// Offset-dependent content, eight bytes at a time: every word carries its own
// index, so loss, duplication and reordering all show. Cheap enough not to
// weigh on the measurement.
std::uint64_t wordAt(std::uint64_t index) { return index ^ (index << 40) ^ 0x5DEECE66D5A5A5A5ull; }

void fill(std::uint8_t* out, std::uint64_t offset, std::size_t n) {  // offset % 8 == 0
  std::uint64_t first = offset / 8;
  std::size_t words = n / 8;
  for (std::size_t i = 0; i < words; ++i) {
    auto w = wordAt(first + i);
    std::memcpy(out + 8 * i, &w, 8);
  }
  if (n % 8) {
    auto w = wordAt(first + words);
    std::memcpy(out + 8 * words, &w, n % 8);
  }
}

// Whether `n` bytes at stream offset `offset` are what fill() wrote there, in
// one pass that only reads.
bool matches(const std::uint8_t* in, std::uint64_t offset, std::size_t n) {
  auto byteAt = [](std::uint64_t at) {
    auto w = wordAt(at / 8);
    std::uint8_t b[8];
    std::memcpy(b, &w, 8);
    return b[at % 8];
  };
  std::size_t i = 0;
  for (; i < n && (offset + i) % 8; ++i)
    if (in[i] != byteAt(offset + i)) return false;
  std::uint64_t first = (offset + i) / 8;
  std::size_t words = (n - i) / 8;
  std::uint64_t diff = 0;
  for (std::size_t k = 0; k < words; ++k) {
    std::uint64_t w;
    std::memcpy(&w, in + i + 8 * k, 8);
    diff |= w ^ wordAt(first + k);
  }
  if (diff) return false;
  for (i += 8 * words; i < n; ++i)
    if (in[i] != byteAt(offset + i)) return false;
  return true;
}

double peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

asio::ip::udp::endpoint parseEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  auto host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host),
          static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

EndpointOptions optionsFrom(std::map<std::string, std::string>& args) {
  EndpointOptions o;
  o.localDiscovery = args.count("no-discovery") == 0;
  o.protectOnWorkers = args.count("protect-inline") == 0;
  o.measureQuicTime = args.count("measure-quic-time") != 0;
  if (args.count("discovery-port"))
    o.discoveryPort = std::uint16_t(std::stoi(args["discovery-port"]));
  o.discoveryWait = std::chrono::milliseconds(10'000);
  return o;
}

void printStats(const char* side, const ConnectionStats& stats) {
  std::printf("%s_packets_sent=%llu\n%s_packets_received=%llu\n", side,
              static_cast<unsigned long long>(stats.packetsSent), side,
              static_cast<unsigned long long>(stats.packetsReceived));
  std::printf("%s_peak_unacked_MiB=%.1f\n%s_peak_unread_MiB=%.1f\n", side,
              double(stats.peakUnackedBytes) / double(1 << 20), side,
              double(stats.peakUnreadBytes) / double(1 << 20));
  if (stats.quicTime.count() > 0)
    std::printf("%s_quic_ms=%.1f\n", side,
                std::chrono::duration<double, std::milli>(stats.quicTime).count());
}

asio::awaitable<int> serve(asio::any_io_executor net, std::map<std::string, std::string> args) {
  std::uint64_t total = std::stoull(args["bytes"]);
  std::optional<asio::ip::udp::endpoint> at;
  if (args.count("listen")) at = parseEndpoint(args["listen"]);
  auto bind = Endpoint::bind(net, SecretKey::generate(), {kAlpn}, at, optionsFrom(args));
  auto ep = co_await std::move(bind);
  std::printf("node_id=%s\nport=%u\n", ep->nodeId().toString().c_str(),
              unsigned(ep->localAddresses().at(0).port()));
  std::fflush(stdout);
  auto c = co_await ep->accept();
  auto s = co_await c->acceptBi();
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t got = 0;
  bool intact = true;
  for (;;) {
    auto n = co_await s.recv->readSome(buf);
    if (n == 0) break;
    if (!matches(buf.data(), got, n)) intact = false;
    got += n;
  }
  intact = intact && got == total;
  printStats("receiver", c->stats());
  std::printf("received_bytes=%llu\nintact=%d\nreceiver_peak_rss_MiB=%.1f\npeak_rss_MiB=%.1f\n",
              static_cast<unsigned long long>(got), intact ? 1 : 0, peakRssMiB(), peakRssMiB());
  std::fflush(stdout);
  std::vector<std::uint8_t> ok{'o', 'k'};
  co_await s.send->writeAll(ok);
  try {
    // The sender closes the connection as soon as it has read "ok", which
    // may be before our finish is handled.
    co_await s.send->finish();
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::connectionLost) throw;
  }
  co_await c->closed();
  co_await ep->close();
  co_return intact ? 0 : 1;
}

asio::awaitable<int> send(asio::any_io_executor net, std::map<std::string, std::string> args) {
  std::uint64_t total = std::stoull(args["bytes"]);
  auto to = PublicKey::parse(args["to"]);
  if (!to) throw std::runtime_error("bad node id");
  NodeAddr addr{*to, std::nullopt, {}};
  if (args.count("addr")) addr.directAddresses.push_back(parseEndpoint(args["addr"]));
  auto bind = Endpoint::bind(net, SecretKey::generate(), {kAlpn}, std::nullopt, optionsFrom(args));
  auto ep = co_await std::move(bind);
  auto dial = ep->connect(addr, kAlpn);
  auto c = co_await std::move(dial);
  auto start = std::chrono::steady_clock::now();
  auto s = co_await c->openBi();
  std::vector<std::uint8_t> buf(4 << 20);
  for (std::uint64_t off = 0; off < total;) {
    std::size_t n = std::size_t(std::min<std::uint64_t>(buf.size(), total - off));
    fill(buf.data(), off, n);
    co_await s.send->writeAll(std::span(buf.data(), n));
    off += n;
  }
  co_await s.send->finish();
  std::vector<std::uint8_t> ack(2);
  co_await s.recv->readExact(ack);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto paths = c->paths();
  printStats("sender", c->stats());
  std::printf("path=%s\nrtt_ms=%.3f\n", paths.empty() ? "?" : paths[0].remoteAddress.c_str(),
              paths.empty() ? 0.0 : paths[0].rttMs);
  std::printf("seconds=%.3f\nendpoint_MBps=%.1f\nsender_peak_rss_MiB=%.1f\npeak_rss_MiB=%.1f\n",
              seconds, double(total) / seconds / 1e6, peakRssMiB(), peakRssMiB());
  c->close(0, "");
  co_await ep->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s serve|send --bytes N [...]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) continue;
    key = key.substr(2);
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
      args[key] = argv[++i];
    else
      args[key] = "1";
  }
  if (!args.count("bytes")) args["bytes"] = "1073741824";
  // The application (making and checking the data) runs on the main thread,
  // the endpoint on a thread of its own, as an application with a thread
  // pool would run them. --one-thread runs both on the main thread.
  asio::io_context io, netIo;
  bool oneThread = args.count("one-thread") != 0;
  auto net = oneThread ? io.get_executor() : netIo.get_executor();
  auto work = mode == "serve" ? serve(net, args) : send(net, args);
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  auto netWork = asio::make_work_guard(netIo);
  std::thread netThread([&] { netIo.run(); });
  io.run();
  // The endpoints are closed by now; whatever is left there can go.
  netWork.reset();
  netIo.stop();
  netThread.join();
  try {
    return result.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
    return 1;
  }
}
