// One peer node for the network-namespace run: `accept` serves a control
// channel and answers pings; `dial` finds the acceptor by node id alone,
// exchanges pings, then follows the script's "cut" and "restore" lines on
// standard input to show that a dead link ends the channel within the idle
// timeout and that a new dial succeeds once the link is back.
//
//   vesk_netns_node accept <id-file>
//   vesk_netns_node dial <peer-id>
//
// Progress goes to standard output, one line per step; exit status 0 means
// every step held.

#include <VeskKit/ALPN.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/Runtime.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using vesk::ControlMessage;
using vesk::IrohNode;
using vesk::NodeEvent;

// Every limit in the dialer's offline check derives from this: it waits up to 4 + 10 = 14 s for
// the event but passes only if no more than 4 + 2 = 6 s went by.
constexpr auto idleTimeout = 4s;
// Kept well below the idle timeout, so that a healthy but quiet channel stays up while the dialer
// waits for the script's next line.
constexpr auto keepAlive = 1s;

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the script waits for lines
}

[[noreturn]] void fail(const std::string& why) {
  say("FAIL " + why);
  std::exit(1);
}

// The key is new on each call, so the node id differs from run to run and the dialer has to be
// told it.
std::shared_ptr<IrohNode> makeNode(vesk::Runtime& runtime) {
  auto key = peernet::SecretKey::generate();
  vesk::NodeIdentity identity(vesk::ByteView(key.bytes()));
  vesk::IrohNodeOptions options;
  options.endpoint.idleTimeout = idleTimeout;
  options.endpoint.keepAlive = keepAlive;
  std::vector<std::string> alpns(vesk::ALPN::all.begin(), vesk::ALPN::all.end());
  return std::make_shared<IrohNode>(runtime.executor(), std::move(identity), alpns, std::nullopt,
                                    options);
}

// Runs the coroutine on the runtime's context and blocks the calling thread for the result. An
// exception thrown by the work comes out of get() here, in the caller; a timeout does not throw
// but ends the process through fail(). Call it from outside the runtime's threads, since a blocked
// worker could be the one the work needs.
template <class T>
T await(vesk::Runtime& runtime, asio::awaitable<T> work, std::chrono::milliseconds limit) {
  auto future = asio::co_spawn(runtime.context(), std::move(work), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) fail("timed out");
  return future.get();
}

NodeEvent nextEvent(vesk::Runtime& runtime, IrohNode& node, std::chrono::milliseconds limit) {
  auto event = await(runtime, node.events().next(), limit);
  if (!event) fail("event stream ended");
  return *event;
}

// Has no normal return: the loop runs until the process is stopped from outside, an exception
// escapes, or nextEvent fails, as it does after ten minutes without an event.
int accept(const std::string& idFile) {
  vesk::Runtime runtime(2);
  auto node = makeNode(runtime);
  await(runtime, node->start(), 10s);
  {
    // Written under another name and renamed once the block has closed the stream, so a reader
    // polling for idFile finds a complete id or no file at all.
    std::ofstream out(idFile + ".tmp");
    out << node->nodeId() << "\n";
  }
  std::rename((idFile + ".tmp").c_str(), idFile.c_str());
  say("accepting " + node->nodeId().substr(0, 12));
  for (;;) {
    auto event = nextEvent(runtime, *node, 10min);
    if (auto presence = event.as<NodeEvent::Presence>()) {
      say(std::string("presence ") + (presence->online ? "online " : "offline ") +
          presence->nodeId.substr(0, 12));
    } else if (auto control = event.as<NodeEvent::Control>()) {
      if (auto ping = control->message.as<ControlMessage::Ping>()) {
        say("ping " + std::to_string(ping->seq));
        // A pong that cannot be sent, as when the link is cut, is only reported, so the loop lives
        // on to serve the redial. A send still pending after 10 s is not caught here, because
        // await exits the process.
        try {
          await(runtime, node->send(ControlMessage::pong(ping->seq), control->from), 10s);
        } catch (const std::exception& e) {
          say(std::string("pong failed: ") + e.what());
        }
      }
    } else if (auto error = event.as<NodeEvent::Error>()) {
      say("error " + error->error.description());
    }
  }
}

// Dials by node id alone, retrying while discovery finds the peer.
void dial(vesk::Runtime& runtime, IrohNode& node, const std::string& peer) {
  // The deadline is looked at only after an attempt has thrown, so a last attempt may start just
  // before 20 s and still use its own 15 s.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    try {
      await(runtime, node.dialControl(peer, {}), 15s);
      return;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > deadline) fail(std::string("dial: ") + e.what());
      say(std::string("dial retry: ") + e.what());
    }
  }
}

// Sends three pings, each only after the previous pong. The very next event must be the matching
// pong, so the caller has to consume pending presence events first. With first = 1 the numbers are
// 1 to 3; the redial uses 10 to 12, so a pong left from the first channel cannot match.
void exchange(vesk::Runtime& runtime, IrohNode& node, const std::string& peer,
              std::uint32_t first) {
  for (std::uint32_t seq = first; seq < first + 3; ++seq) {
    await(runtime, node.send(ControlMessage::ping(seq), peer), 10s);
    auto event = nextEvent(runtime, node, 10s);
    auto control = event.as<NodeEvent::Control>();
    if (!control || control->from != peer || !(control->message == ControlMessage::pong(seq))) {
      fail("expected pong " + std::to_string(seq));
    }
  }
}

void expectLine(const std::string& word) {
  std::string line;
  if (!std::getline(std::cin, line) || line != word) fail("expected \"" + word + "\" on stdin");
}

int dialer(const std::string& peer) {
  vesk::Runtime runtime(2);
  auto node = makeNode(runtime);
  await(runtime, node->start(), 10s);

  dial(runtime, *node, peer);
  auto online = nextEvent(runtime, *node, 10s);
  if (!(online == NodeEvent::presence(peer, true, vesk::PathKind::direct))) {
    fail("expected a direct online presence");
  }
  exchange(runtime, *node, peer, 1);
  say("exchanged");

  expectLine("cut");
  auto cutAt = std::chrono::steady_clock::now();
  // Waits beyond the permitted time, so a late event is still measured and printed before the
  // check below rejects it.
  auto offline = nextEvent(runtime, *node, idleTimeout + 10s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cutAt);
  if (!(offline == NodeEvent::presence(peer, false, vesk::PathKind::unknown))) {
    fail("expected an offline presence");
  }
  say("offline after " + std::to_string(took.count()) + " ms");
  if (took > idleTimeout + 2s) fail("the channel outlived the idle timeout");
  if (await(runtime, node->isConnected(peer), 5s)) fail("still connected");

  expectLine("restore");
  dial(runtime, *node, peer);
  online = nextEvent(runtime, *node, 10s);
  // The path kind is left open here, unlike after the first dial, which must be direct.
  if (!online.is<NodeEvent::Presence>() || !online.as<NodeEvent::Presence>()->online) {
    fail("expected an online presence after redial");
  }
  exchange(runtime, *node, peer, 10);
  say("redialed");
  await(runtime, node->shutdown(), 5s);
  say("PASS");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "accept" && argc == 3) return accept(argv[2]);
  if (mode == "dial" && argc == 3) return dialer(argv[2]);
  std::cerr << "usage: vesk_netns_node accept <id-file> | dial <peer-id>\n";
  return 2;
}
