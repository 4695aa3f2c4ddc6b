// Daemons in this process over in-memory endpoints, used through the `vesk`
// program as a user would: the settings beyond the local network reach the
// endpoint, `vesk status` shows every kind of address the endpoint reports,
// and `vesk contacts` the path its connection runs on now.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <VeskHost/Daemon.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/Runtime.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ProgramRun.hpp"
#include "node/ForwardingEndpoint.hpp"
#include "node/MemoryNetwork.hpp"
#include "support/TempDirectory.hpp"

namespace vesk::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the daemons' log lines and lets the test wait for one.
class WaitingLogSink final : public LogSink {
 public:
  // Takes the lock because daemon threads and the test share `lines_`. Only the message is kept,
  // and the notify makes a waiting `waitFor` count again.
  void write(LogLevel, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
    changed_.notify_all();
  }
  // Whether `count` lines starting with `prefix` arrived within `limit`.
  bool waitFor(const std::string& prefix, std::size_t count, std::chrono::seconds limit) {
    // The count starts from the first stored line at each wake-up, so lines logged before the call
    // count too and none can be missed. On a timeout the result is that of one last count.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& line : lines_) seen += line.starts_with(prefix);
      return seen >= count;
    });
  }
  // Returns a copy made under the lock, so a test can walk the lines while the daemons go on
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// `ip` may be IPv4 or IPv6 text; `make_address` throws if it is neither.
peernet::LocalAddress address(peernet::LocalAddress::Kind kind, const char* ip, unsigned short port,
                              const char* via) {
  return {kind, asio::ip::udp::endpoint(asio::ip::make_address(ip), port), via};
}

class DaemonNetworkTest : public ::testing::Test {
 protected:
  DaemonNetworkTest() {
    // A writable array, not a pointer to a literal, because `mkdtemp` writes the chosen name over
    // the X's.
    char name[] = "/tmp/vesk-run-XXXXXX";
    runtimeDir_ = ::mkdtemp(name);
    // The daemons of this process find their socket's place here.
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  }
  // The order matters: the daemons are stopped, then destroyed, while the runtime they were built
  // on still exists. The directory goes last, and the `error_code` overload keeps a failed removal
  // from throwing out of the destructor.
  ~DaemonNetworkTest() override {
    for (auto& daemon : daemons_) daemon->stop();
    daemons_.clear();
    runtime_.stop();
    std::error_code ignored;
    fs::remove_all(runtimeDir_, ignored);
  }

  // A daemon for `device` whose endpoint is an in-memory one reporting
  // `extra` addresses too; the options it was bound with land in `bound`.
  Daemon& startDaemon(const std::string& device, NetworkConfig network = {},
                      std::vector<peernet::LocalAddress> extra = {}) {
    DaemonSettings settings;
    settings.stateDirectory = dir_.path() / device;
    settings.destination = dir_.path() / (device + "-received");
    settings.label = device;
    settings.owner = device;
    settings.notifications = false;
    settings.network = std::move(network);
    // The lambda below keeps copies of `binder` and `extra`, since it belongs to the daemon's
    // settings and may not rely on this method's locals. It also uses `this`, so the fixture has
    // to outlive every bind.
    auto binder = network_->binder();
    settings.bindEndpoint = [this, binder, extra](asio::any_io_executor executor,
                                                  peernet::SecretKey key,
                                                  std::vector<std::string> alpns,
                                                  std::optional<asio::ip::udp::endpoint> at,
                                                  peernet::EndpointOptions options)
        -> asio::awaitable<std::shared_ptr<peernet::Endpoint>> {
      {
        // The inner block releases the mutex before the `co_await`: a coroutine may resume on
        // another thread, and a `std::mutex` must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        bound_.push_back(options);
      }
      // The options go on unchanged to the in-memory network; the endpoint it yields is then
      // wrapped so that it also reports `extra`.
      auto binding = binder(executor, key, alpns, at, options);
      auto inner = co_await std::move(binding);
      co_return std::make_shared<test::ReportingEndpoint>(inner, extra);
    };
    daemons_.push_back(std::make_unique<Daemon>(runtime_, settings));
    daemons_.back()->start();
    return *daemons_.back();
  }

  std::vector<peernet::EndpointOptions> bound() {
    std::lock_guard lock(mutex_);
    return bound_;
  }

  // The string is shell text: a variable assignment, the program, its arguments and a redirect.
  // Callers must therefore quote arguments with special characters themselves. With stdin at
  // /dev/null a command that reads input sees its end at once.
  ProgramRun vesk(const std::string& device, const std::string& arguments) {
    return runCommand("XDG_RUNTIME_DIR=" + runtimeDir_.string() + " " + VESK_PROGRAM +
                          " --state-dir " + (dir_.path() / device).string() + " " + arguments +
                          " </dev/null",
                      dir_.path() / "stderr");
  }

  // Output that is not JSON gives a discarded value instead of an exception here; a later `at` on
  // it throws and fails the test.
  json jsonOf(const std::string& device, const std::string& arguments) {
    auto run = vesk(device, arguments);
    EXPECT_EQ(run.status, 0) << arguments << ": " << run.err;
    return json::parse(run.out, nullptr, false);
  }

  // Members are destroyed in reverse order, so this directory outlives the runtime, the network
  // and the daemons that use it.
  TempDirectory dir_;
  fs::path runtimeDir_;
  std::shared_ptr<WaitingLogSink> log_ = std::make_shared<WaitingLogSink>();
  // Initialised from `log_`, so it must stay declared after it.
  ScopedLogSink logging_{log_};
  Runtime runtime_;
  std::shared_ptr<test::MemoryNetwork> network_ = test::MemoryNetwork::make();
  std::mutex mutex_;
  std::vector<peernet::EndpointOptions> bound_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

TEST_F(DaemonNetworkTest, TheSettingsReachTheEndpointAndStatusShowsEveryKindOfAddress) {
  NetworkConfig network;
  network.turnServers = {peernet::TurnServer{"turn.example.net", 3478, "ann", "pw"}};
  network.stunServers = {"stun.example.net:3478"};
  network.dhtBootstrap = {"dht.example.net:6881"};
  network.dhtPort = 6881;
  network.globalDiscovery = false;
  using Kind = peernet::LocalAddress::Kind;
  startDaemon("desk", network,
              {address(Kind::mapped, "203.0.113.5", 4000, "192.168.1.1:5351"),
               address(Kind::reflexive, "198.51.100.7", 40312, "stun.example.net:3478"),
               address(Kind::relay, "203.0.113.9", 50000, "turn.example.net:3478"),
               address(Kind::relay, "2001:db8::9", 50001, "turn6.example.net:3478")});

  auto options = bound();
  // Exactly one bind took place; a fatal check, because the lines below index `options[0]`.
  ASSERT_EQ(options.size(), 1u);
  ASSERT_EQ(options[0].turnServers.size(), 1u);
  EXPECT_EQ(options[0].turnServers[0].host, "turn.example.net");
  EXPECT_EQ(options[0].turnServers[0].port, 3478);
  EXPECT_EQ(options[0].turnServers[0].username, "ann");
  EXPECT_EQ(options[0].turnServers[0].password, "pw");
  EXPECT_EQ(options[0].stunServers, network.stunServers);
  EXPECT_EQ(options[0].dhtBootstrap, network.dhtBootstrap);
  EXPECT_EQ(options[0].dhtPort, 6881);
  // The test leaves `relay` unset, so this checks the default that reaches the endpoint.
  EXPECT_TRUE(options[0].relay);
  EXPECT_FALSE(options[0].globalDiscovery);
  // The DHT keeps its routing table in the state directory.
  EXPECT_EQ(options[0].dhtStatePath, (dir_.path() / "desk" / "dht-state").string());
  // The daemon maps its port unless told not to; the library alone does not.
  EXPECT_TRUE(options[0].portMapping);
  EXPECT_FALSE(peernet::EndpointOptions{}.portMapping);

  // The log says what it reaches beyond the local network, never the password.
  bool described = false;
  for (const auto& line : log_->lines()) {
    // Looks at each stored line, not just the summary, as the password could slip out anywhere in
    // the log.
    EXPECT_EQ(line.find("pw"), std::string::npos) << line;
    described |= line.starts_with("beyond the local network: TURN ann@turn.example.net:3478");
  }
  EXPECT_TRUE(described);

  auto status = jsonOf("desk", "status --json");
  // This list holds the local address alone; the mapped, reflexive and relay ones appear only
  // under `addressesByKind`.
  EXPECT_EQ(status.at("addresses"), json({"127.0.0.1:40000"}));
  // Each kind maps to an array of objects, hence the extra pair of braces. A local address has no
  // server behind it, so its `via` is null. The two relay entries keep the order in which the
  // endpoint gave them, and the IPv6 address is bracketed to set its port apart.
  EXPECT_EQ(
      status.at("addressesByKind"),
      (json{{"local", {{{"address", "127.0.0.1:40000"}, {"via", nullptr}}}},
            {"mapped", {{{"address", "203.0.113.5:4000"}, {"via", "192.168.1.1:5351"}}}},
            {"reflexive", {{{"address", "198.51.100.7:40312"}, {"via", "stun.example.net:3478"}}}},
            {"relay",
             {{{"address", "203.0.113.9:50000"}, {"via", "turn.example.net:3478"}},
              {{"address", "[2001:db8::9]:50001"}, {"via", "turn6.example.net:3478"}}}}}))
      << status.dump(2);

  auto text = vesk("desk", "status");
  ASSERT_EQ(text.status, 0) << text.err;
  // Labels are padded to 14 columns, and two addresses of one kind share a line, two spaces apart.
  for (const char* line :
       {"addresses:    127.0.0.1:40000\n",
        "mapped:       203.0.113.5:4000 (via 192.168.1.1:5351)\n",
        "reflexive:    198.51.100.7:40312 (via stun.example.net:3478)\n",
        "relay:        203.0.113.9:50000 (via turn.example.net:3478)  [2001:db8::9]:50001 (via "
        "turn6.example.net:3478)\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
  }
}

TEST_F(DaemonNetworkTest, ContactsShowThePathTheConnectionRunsOnNow) {
  startDaemon("desk");
  startDaemon("laptop");
  // The link is put in single quotes below, so that the shell leaves characters such as `?` alone.
  auto link = jsonOf("desk", "link --json").at("url").get<std::string>();
  auto paired = vesk("laptop", "pair '" + link + "'");
  ASSERT_EQ(paired.status, 0) << paired.err;
  // Both daemons log to the same sink, so two lines are awaited before the contacts are asked for.
  ASSERT_TRUE(log_->waitFor("online: ", 2, 10s));

  auto laptopId = jsonOf("laptop", "status --json").at("nodeId").get<std::string>();
  auto laptop = network_->find(*peernet::NodeId::parse(laptopId));
  ASSERT_NE(laptop, nullptr);
  // Replaces the whole path list on each connection the laptop's endpoint holds, without closing
  // or reopening one.
  auto setPaths = [&](std::vector<peernet::PathInfo> paths) {
    for (auto& connection : laptop->connections()) connection->setPaths(paths);
  };
  // Runs the program afresh at each call, so the answer reflects the paths set just before. The
  // checks inside are non-fatal because `ASSERT_` macros cannot be used in a function that returns
  // a value.
  auto pathOnLaptop = [&] {
    auto contacts = jsonOf("laptop", "contacts --json");
    EXPECT_EQ(contacts.size(), 1u) << contacts.dump();
    EXPECT_EQ(contacts[0].at("online"), true);
    return contacts[0].at("path");
  };
  // Before the test sets any paths, the in-memory connection already counts as direct.
  EXPECT_EQ(pathOnLaptop(), "direct");

  // Relayed: the TURN path is selected, a direct candidate is not (yet).
  setPaths({peernet::PathInfo{false, "192.0.2.1:4000", 5, false, true},
            peernet::PathInfo{true, "turn:turn.example.net:3478 via 203.0.113.9:50000", 80, true,
                              false}});
  // The direct candidate comes first in the list, so the answer has to follow the selected path
  // and not the order.
  EXPECT_EQ(pathOnLaptop(), "relay");
  auto plain = vesk("laptop", "contacts");
  EXPECT_NE(plain.out.find("relay"), std::string::npos) << plain.out;

  // The connection moved to the direct path: the same connection says so.
  setPaths({peernet::PathInfo{true, "192.0.2.1:4000", 5, false, true}});
  EXPECT_EQ(pathOnLaptop(), "direct");
}

}  // namespace
}  // namespace vesk::host
