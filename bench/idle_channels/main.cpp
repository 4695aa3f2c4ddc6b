// What an idle control channel costs the node that accepts it: one node, and
// a second process that opens `count` control channels to it from as many
// keys, sends one ping on each and then stays silent. Prints the node's
// resident growth per channel once all are up, and what is left of it once
// they have all closed again. Before each reading the allocator hands its
// free memory back (malloc_trim), so that the figures are what is in use.
//
//   idle_channels [count]            (default 200)

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <PeerNet/Endpoint.hpp>
#include <VeskKit/ALPN.hpp>
#include <VeskKit/FrameCodec.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

peernet::EndpointOptions quietOptions() {
  peernet::EndpointOptions options;
  options.localDiscovery = false;
  options.discoveryWait = 0ms;
  // Long enough that nothing times out while the figures are taken.
  options.idleTimeout = 120s;
  return options;
}

// Resident set size of this process, in KiB, after giving free memory back.
long residentKiB() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The dialling process: `count` endpoints, one channel each; "ready" on
// stdout once every channel has carried its ping; closes all at EOF on stdin.
int dial(const std::string& nodeId, const std::string& address, int count) {
  vesk::Runtime runtime(2);
  auto target = peernet::NodeId::parse(nodeId);
  auto socket = vesk::parseSocketAddress(address);
  if (!target || !socket) throw std::runtime_error("bad node id or address");
  auto options = quietOptions();
  options.protectOnWorkers = false;  // fewer threads here; the node is what is measured
  struct Channel {
    std::shared_ptr<peernet::Endpoint> endpoint;
    std::shared_ptr<peernet::Connection> connection;
    peernet::BiStream stream;
  };
  std::vector<Channel> channels;
  const auto ping = vesk::FrameCodec().encode(vesk::ControlMessage::ping(1));
  for (int i = 0; i < count; ++i) {
    auto open = [&]() -> asio::awaitable<Channel> {
      auto binding = peernet::Endpoint::bind(runtime.executor(), peernet::SecretKey::generate(),
                                             {std::string(vesk::ALPN::control)},
                                             *vesk::parseSocketAddress("127.0.0.1:0"), options);
      Channel channel;
      channel.endpoint = co_await std::move(binding);
      auto connecting = channel.endpoint->connect(
          peernet::NodeAddr{*target, std::nullopt, {*socket}}, std::string(vesk::ALPN::control));
      channel.connection = co_await std::move(connecting);
      channel.stream = co_await channel.connection->openBi();
      co_await channel.stream.send->writeAll(ping);
      co_return channel;
    };
    channels.push_back(runtime.blockOn(open()));
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (auto& channel : channels) channel.connection->close(0, "");
  for (auto& channel : channels) {
    auto endpoint = channel.endpoint;
    runtime.blockOn([endpoint]() -> asio::awaitable<void> { co_await endpoint->close(); }());
  }
  return 0;
}

// Counts the node's presence events until `online` channels are up and
// `offline` have ended.
struct Presence {
  int online = 0;
  int offline = 0;
};

asio::awaitable<void> waitForPresence(vesk::EventStream<vesk::NodeEvent> events, Presence& seen,
                                      int online, int offline) {
  while (seen.online < online || seen.offline < offline) {
    auto event = co_await events.next();
    if (!event) throw std::runtime_error("the node's events ended");
    if (auto* p = std::get_if<vesk::NodeEvent::Presence>(&event->payload())) {
      ++(p->online ? seen.online : seen.offline);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--dial") {
      return dial(argv[2], argv[3], std::atoi(argv[4]));
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    if (count <= 0) throw std::runtime_error("usage: idle_channels [count]");

    vesk::Runtime runtime(2);
    vesk::IrohNodeOptions options;
    options.endpoint = quietOptions();
    auto node = std::make_shared<vesk::IrohNode>(
        runtime.executor(), vesk::NodeIdentity(vesk::secureRandomBytes(32)),
        std::vector<std::string>{std::string(vesk::ALPN::control), std::string(vesk::ALPN::blobs)},
        std::string("127.0.0.1:0"), options);
    runtime.blockOn(node->start());
    auto address = runtime.blockOn(node->localAddresses()).at(0);
    std::this_thread::sleep_for(500ms);
    const long start = residentKiB();

    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
    auto countText = std::to_string(count);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execl("/proc/self/exe", argv[0], "--dial", node->nodeId().c_str(), address.c_str(),
              countText.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);

    char ready[6] = {};
    if (::read(fromChild[0], ready, 5) != 5 || std::string(ready) != "ready") {
      throw std::runtime_error("the dialling process failed");
    }
    Presence seen;
    runtime.blockOn(waitForPresence(node->events(), seen, count, 0));
    std::this_thread::sleep_for(1s);
    const long open = residentKiB();

    ::close(toChild[1]);  // the dialler closes every channel
    runtime.blockOn(waitForPresence(node->events(), seen, count, count));
    int status = 0;
    ::waitpid(child, &status, 0);
    std::this_thread::sleep_for(1s);
    const long closed = residentKiB();

    std::cout << "channels=" << count << "\n"
              << "start_KiB=" << start << "\n"
              << "open_KiB=" << open << "\n"
              << "idle_channel_KiB=" << (open - start) / count << "\n"
              << "closed_KiB=" << closed << "\n"
              << "left_after_close_KiB=" << (closed - start) << "\n";
    runtime.blockOn(node->shutdown());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "idle_channels: " << e.what() << "\n";
    return 1;
  }
}
