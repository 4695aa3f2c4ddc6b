// The two ends of the port-mapping case, each in its own namespace.
//
//   vesk_netns_portmap home <seconds>
//     binds an endpoint with port mapping on, waits for its mapped address
//     and prints it ("mapped=ip:port via=router node=id"), accepts one
//     connection and reads what it sends, then closes the endpoint, which
//     deletes the mapping ("closed"); or, where no router gives a usable
//     mapping, prints why ("unmapped ...") and closes.
//   vesk_netns_portmap home <seconds> --close-on-input
//     once mapped, closes at the first line of standard input instead, and
//     prints how long closing took ("closed close_ms=...").
//   vesk_netns_portmap dial <node-id> <ip:port>
//     connects to that node at that address from outside, sends a line.
//
// One line per step on standard output; exit status 0 means every step held.
// The endpoint's log goes to standard error.

#include <PeerNet/Endpoint.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr const char* kAlpn = "vesk/netns-portmap/1";
const std::string kGreeting = "hello from outside\n";

void say(const std::string& line) { std::cout << line << std::endl; }

[[noreturn]] void fail(const std::string& why) {
  say("FAIL " + why);
  std::exit(1);
}

std::string text(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The mapper's verdict when no router gave a usable mapping, from its log.
struct GaveUp {
  std::mutex mutex;
  std::string line;
};

peernet::EndpointOptions options(bool portMapping, std::shared_ptr<GaveUp> gaveUp = {}) {
  peernet::EndpointOptions o;
  o.localDiscovery = false;
  o.portMapping = portMapping;
  o.log = [gaveUp](peernet::LogLevel, std::string_view line) {
    std::cerr << line << std::endl;
    if (gaveUp && line.starts_with("port mapping: none")) {
      std::lock_guard lock(gaveUp->mutex);
      gaveUp->line = line;
    }
  };
  return o;
}

asio::awaitable<void> home(std::chrono::seconds limit, bool closeOnInput) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> alpns{kAlpn};
  auto gaveUp = std::make_shared<GaveUp>();
  auto bind = peernet::Endpoint::bind(ex, peernet::SecretKey::generate(), alpns, std::nullopt,
                                      options(true, gaveUp));
  auto endpoint = co_await std::move(bind);
  // The mapper reports on its own time; its log says when. Poll the
  // endpoint's view of it, as a peer-facing reader would.
  std::optional<peernet::LocalAddress> mapped;
  asio::steady_timer timer(ex);
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       !mapped && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& a : endpoint->addresses())
      if (a.kind == peernet::LocalAddress::Kind::mapped) mapped = a;
    if (mapped) break;
    std::string why;
    {
      std::lock_guard lock(gaveUp->mutex);
      why = gaveUp->line;
    }
    if (!why.empty()) {
      // Nothing mapped, and the endpoint says why: the case judges that.
      say("unmapped " + why);
      co_await endpoint->close();
      co_return;
    }
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!mapped) fail("no mapped address within " + std::to_string(limit.count()) + " s");
  say("mapped=" + text(mapped->address) + " via=" + mapped->via +
      " node=" + endpoint->nodeId().toString() +
      " our_port=" + std::to_string(endpoint->localAddresses().front().port()));

  if (closeOnInput) {
    // The case has made the router go silent meanwhile: closing must not
    // wait on it for long.
    std::string line;
    std::getline(std::cin, line);
    auto start = std::chrono::steady_clock::now();
    co_await endpoint->close();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    say("closed close_ms=" + std::to_string(took.count()));
    co_return;
  }

  auto connection = co_await endpoint->accept();
  if (!connection) fail("endpoint closed before a connection came");
  auto paths = connection->paths();
  say("accepted from=" + (paths.empty() ? std::string("?") : paths.front().remoteAddress));
  auto stream = co_await connection->acceptBi();
  auto got = co_await stream.recv->read(kGreeting.size());
  if (std::string(got.begin(), got.end()) != kGreeting) fail("wrong greeting");
  say("received greeting");
  std::span<const std::uint8_t> greeting(reinterpret_cast<const std::uint8_t*>(kGreeting.data()),
                                         kGreeting.size());
  co_await stream.send->writeAll(greeting);
  co_await stream.send->finish();
  co_await connection->closed();
  co_await endpoint->close();
  say("closed");
}

asio::awaitable<void> dial(std::string node, std::string to) {
  auto id = peernet::NodeId::parse(node);
  if (!id) fail("bad node id");
  auto colon = to.rfind(':');
  udp::endpoint address(asio::ip::make_address(to.substr(0, colon)),
                        static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> alpns{kAlpn};
  auto bind =
      peernet::Endpoint::bind(ex, peernet::SecretKey::generate(), alpns,
                              udp::endpoint(asio::ip::address_v4::any(), 0), options(false));
  auto endpoint = co_await std::move(bind);
  peernet::NodeAddr target{*id, std::nullopt, {address}};
  auto connection = co_await endpoint->connect(target, kAlpn);
  say("connected to=" + to);
  auto stream = co_await connection->openBi();
  std::span<const std::uint8_t> greeting(reinterpret_cast<const std::uint8_t*>(kGreeting.data()),
                                         kGreeting.size());
  co_await stream.send->writeAll(greeting);
  co_await stream.send->finish();
  auto back = co_await stream.recv->read(kGreeting.size());
  if (std::string(back.begin(), back.end()) != kGreeting) fail("wrong echo");
  say("echoed");
  connection->close(0, "done");
  co_await endpoint->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  asio::io_context io;
  std::future<void> done;
  bool closeOnInput = argc == 4 && std::string(argv[3]) == "--close-on-input";
  if (mode == "home" && (argc == 3 || closeOnInput))
    done = asio::co_spawn(io, home(std::chrono::seconds(std::stoi(argv[2])), closeOnInput),
                          asio::use_future);
  else if (mode == "dial" && argc == 4)
    done = asio::co_spawn(io, dial(argv[2], argv[3]), asio::use_future);
  else {
    std::cerr
        << "usage: vesk_netns_portmap home SECONDS [--close-on-input] | dial NODE-ID IP:PORT\n";
    return 2;
  }
  std::thread runner([&] { io.run(); });
  bool ok = true;
  try {
    done.get();
  } catch (const std::exception& e) {
    say(std::string("FAIL ") + e.what());
    ok = false;
  }
  io.stop();
  runner.join();
  return ok ? 0 : 1;
}
