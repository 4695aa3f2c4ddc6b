// One device for the network-namespace run, wired as a service wires it:
// peer node, contact store, presence monitor, send queue, transfer engine and
// control plane, its state in one directory (identity, contacts, queue,
// Downloads), so a restarted device is the same device. It prints what its
// control plane publishes and follows commands on standard input.
//
//   vesk_netns_control <state-dir> <label> [ping-ms pong-ms tick-ms]
//
// Output, one line each, flushed: "id <node id>", then "online <id> <path>
// at <ms>", "offline <id> at <ms>" (wall-clock milliseconds since the epoch),
// "paired <id> <label>", "error <text>", and the answers to commands:
//   link            -> "link <url>"
//   pair <url>      -> "joined" | "pair_failed <error>"
//   send <id> <file> -> "sent <status>" | "send_failed <error>"
//   peers           -> "peers <count of connected peers>"
//   dials           -> "dials <count of peers being dialled or waiting to be>"
//   quit            -> stops the control plane and the node, then exits 0.

#include <VeskKit/ALPN.hpp>
#include <VeskKit/ControlPlane.hpp>
#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/ReceivePolicy.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/SystemActivity.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace vesk;

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;  // flushed: the script waits for lines
}

template <class T>
T await(Runtime& runtime, asio::awaitable<T> work) {
  return asio::co_spawn(runtime.context(), std::move(work), asio::use_future).get();
}

// Wall-clock milliseconds, so a script can time events against its own clock.
std::string stamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return " at " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

asio::awaitable<void> printEvents(EventStream<NodeEvent> events) {
  while (auto event = co_await events.next()) {
    if (auto presence = event->as<NodeEvent::Presence>()) {
      say(presence->online
              ? "online " + presence->nodeId + " " + std::string(rawValue(presence->path)) + stamp()
              : "offline " + presence->nodeId + stamp());
    } else if (auto paired = event->as<NodeEvent::Paired>()) {
      say("paired " + paired->nodeId + " " + paired->label);
    } else if (auto error = event->as<NodeEvent::Error>()) {
      say("error " + error->error.description());
    } else if (event->is<NodeEvent::IncomingTransfer>()) {
      say("incoming");
    }
  }
}

struct Device {
  std::shared_ptr<IrohNode> node;
  std::shared_ptr<ContactStore> contacts;
  std::shared_ptr<TransferEngine> engine;
  std::shared_ptr<ControlPlane> control;
};

Device makeDevice(Runtime& runtime, const std::filesystem::path& state, const std::string& label,
                  ControlPlane::Liveness liveness) {
  auto executor = runtime.executor();
  auto identity = IdentityManager(std::make_shared<FileIdentityStore>(state)).loadOrCreate();
  IrohNodeOptions options;
  // A dial into a cut link gives up soon, so the redial after the heal is not
  // held up by it.
  options.endpoint.handshakeTimeout = 3s;
  std::vector<std::string> alpns(ALPN::all.begin(), ALPN::all.end());
  auto node =
      std::make_shared<IrohNode>(executor, std::move(identity), alpns, std::nullopt, options);
  auto files = std::make_shared<LocalFileManager>();
  auto contacts = std::make_shared<ContactStore>(executor, state / "contacts.json", files);
  auto presence = std::make_shared<PresenceMonitor>(executor);
  auto queue = std::make_shared<SendQueue>(executor, state / "send-queue.json", files);
  TransferEngineOptions engineOptions;
  engineOptions.systemActivity = std::make_shared<CountingSystemActivity>();
  auto engine = std::make_shared<TransferEngine>(
      executor, std::make_shared<StreamTransport>(node, FilenameSanitizer()), node, queue,
      ReceivePolicy::standard(), contacts, state / "Downloads", engineOptions);
  auto control = std::make_shared<ControlPlane>(executor, node, contacts, presence, engine, label,
                                                label + " owner", liveness);
  await(runtime, contacts->load());
  await(runtime, queue->load());
  std::filesystem::create_directories(state / "Downloads");
  await(runtime, node->start());
  return {node, contacts, engine, control};
}

std::string pair(Runtime& runtime, Device& device, const std::string& url) {
  try {
    auto code = PairingCode::fromUrl(url);
    // Local discovery may need a moment to find the offerer by its id alone.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      try {
        await(runtime, device.control->pair(code, {}, 15s));
        return "joined";
      } catch (const VeskError& e) {
        if (e.kind() != VeskError::Kind::offline || std::chrono::steady_clock::now() > deadline) {
          throw;
        }
      }
    }
  } catch (const std::exception& e) {
    return std::string("pair_failed ") + errorText(e);
  }
}

// A coroutine of its own: the record is no value a future can default to.
asio::awaitable<std::string> send(Device& device, std::string to, std::string path) {
  try {
    auto transfer = co_await device.engine->send(path, to);
    co_return "sent " + transfer.status().description();
  } catch (const std::exception& e) {
    co_return std::string("send_failed ") + errorText(e);
  }
}

int run(const std::filesystem::path& state, const std::string& label,
        ControlPlane::Liveness liveness) {
  Runtime runtime(2);
  std::filesystem::create_directories(state);
  auto device = makeDevice(runtime, state, label, liveness);
  asio::co_spawn(runtime.context(), printEvents(device.control->events()), asio::detached);
  device.control->run();
  say("id " + device.node->nodeId());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "link") {
      auto code = await(runtime, device.control->newPairingLink(device.node->nodeId()));
      say(code ? "link " + code->url() : "link_failed");
    } else if (command == "pair") {
      std::string url;
      words >> url;
      say(pair(runtime, device, url));
    } else if (command == "send") {
      std::string to, path;
      words >> to >> path;
      say(await(runtime, send(device, to, path)));
    } else if (command == "dials") {
      auto state = await(runtime, device.control->livenessState());
      say("dials " + std::to_string(state.dialing.size() + state.nextDial.size()));
    } else if (command == "peers") {
      say("peers " + std::to_string(await(runtime, device.node->connectedPeers()).size()));
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      say("unknown " + command);
    }
  }
  device.control->stop();
  await(runtime, device.node->shutdown());
  runtime.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::cerr << "usage: vesk_netns_control <state-dir> <label> [ping-ms pong-ms tick-ms]\n";
    return 2;
  }
  auto liveness = ControlPlane::Liveness::standard;
  if (argc == 6) {
    liveness = ControlPlane::Liveness{std::chrono::milliseconds(std::stol(argv[3])),
                                      std::chrono::milliseconds(std::stol(argv[4])),
                                      std::chrono::milliseconds(std::stol(argv[5]))};
  }
  return run(argv[1], argv[2], liveness);
}
