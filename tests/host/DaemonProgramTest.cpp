// Runs `vesk daemon` twice on loopback, with separate state directories, and
// the client commands against them, as a user would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <VeskKit/PairingCode.hpp>
#include <VeskKit/Sha256.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ProgramRun.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// One `vesk daemon` child; its log is read until it says it runs.
class DaemonProcess {
 public:
  DaemonProcess(const fs::path& state, const fs::path& destination, const std::string& owner,
                const fs::path& runtimeDir) {
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], STDERR_FILENO);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::unsetenv("JOURNAL_STREAM");
      ::unsetenv("INVOCATION_ID");
      ::execl(VESK_PROGRAM, VESK_PROGRAM, "--state-dir", state.c_str(), "daemon", "--bind",
              "127.0.0.1:0", "--destination", destination.c_str(), "--owner", owner.c_str(),
              "--label", "test", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    log_ = pipeFds[0];
    running_ = waitForLine("vesk daemon: node ");
  }
  ~DaemonProcess() { stop(); }

  bool running() const { return running_; }
  // Reads the daemon's log until a line holds `text`; false if it ends first.
  bool waitForLine(const std::string& text) {
    for (;;) {
      if (auto at = seen_.find(text); at != std::string::npos) return true;
      char chunk[4096];
      auto n = ::read(log_, chunk, sizeof chunk);
      if (n <= 0) return false;
      seen_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::string& log() const { return seen_; }
  // SIGTERM, then the exit status.
  int stop() {
    if (pid_ <= 0) return exitStatus_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The rest of the log, up to its end.
    waitForLine("\x01never");
    ::close(log_);
    return exitStatus_;
  }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  bool running_ = false;
  int exitStatus_ = -1;
  std::string seen_;
};

class DaemonProgramTest : public ::testing::Test {
 protected:
  // The runtime directory short, as a real one is: socket paths are short.
  DaemonProgramTest() {
    char name[] = "/tmp/vesk-run-XXXXXX";
    runtimeDir_ = ::mkdtemp(name);
  }
  ~DaemonProgramTest() override {
    std::error_code ignored;
    fs::remove_all(runtimeDir_, ignored);
  }

  ProgramRun vesk(const std::string& device, const std::string& arguments) {
    return runCommand("XDG_RUNTIME_DIR=" + runtimeDir_.string() + " " + VESK_PROGRAM +
                          " --state-dir " + (dir_.path() / device).string() + " " + arguments +
                          " </dev/null",
                      dir_.path() / "stderr");
  }

  nlohmann::json json(const std::string& device, const std::string& arguments) {
    auto run = vesk(device, arguments);
    EXPECT_EQ(run.status, 0) << arguments << ": " << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  std::unique_ptr<DaemonProcess> startDaemon(const std::string& device, const std::string& owner) {
    auto daemon = std::make_unique<DaemonProcess>(
        dir_.path() / device, dir_.path() / (device + "-received"), owner, runtimeDir_);
    EXPECT_TRUE(daemon->running()) << daemon->log();
    return daemon;
  }

  // The loopback address the daemon of `device` listens on.
  std::string address(const std::string& device) {
    auto status = json(device, "status --json");
    for (const auto& a : status.at("addresses")) {
      if (a.get<std::string>().starts_with("127.0.0.1:")) return a.get<std::string>();
    }
    ADD_FAILURE() << "no loopback address";
    return {};
  }

  fs::path writeFile(const std::string& name, std::size_t size) {
    auto path = dir_.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7919) >> 5));
    return path;
  }

  static std::string sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    Sha256 hash;
    hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return hash.finalizeHex();
  }

  TempDirectory dir_;
  fs::path runtimeDir_;
};

TEST_F(DaemonProgramTest, WithoutADaemonEveryClientCommandSaysSoAndExits2) {
  for (const char* command : {"status", "contacts --json", "link", "transfers", "accept ABCD",
                              "send Ann /etc/hostname"}) {
    auto run = vesk("a", command);
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_EQ(run.err, "vesk: no daemon is running for " + (dir_.path() / "a").string() +
                           " (start one with `vesk daemon`)\n")
        << command;
    EXPECT_TRUE(run.out.empty()) << command;
  }
}

TEST_F(DaemonProgramTest, TwoDaemonsPairThroughALinkAndSendAFile) {
  auto ann = startDaemon("a", "Ann");
  auto bob = startDaemon("b", "Bob");
  ASSERT_TRUE(ann->running() && bob->running());

  auto link = vesk("a", "link --no-qr");
  ASSERT_EQ(link.status, 0) << link.err;
  auto url = link.out.substr(link.out.find("vesk://"));
  url = url.substr(0, url.find('\n'));
  EXPECT_NO_THROW(PairingCode::fromUrl(url));
  EXPECT_NE(link.out.find("expires:"), std::string::npos);
  // A link still valid is shown again.
  EXPECT_EQ(json("a", "link --json").at("url"), url);

  auto paired = vesk("b", "pair '" + url + "' --addr " + address("a"));
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(paired.out.substr(0, 17), "paired with Ann (");

  auto contacts = json("b", "contacts --json");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].at("name"), "Ann");
  EXPECT_EQ(contacts[0].at("nodeId"), json("a", "status --json").at("nodeId"));
  EXPECT_EQ(json("a", "contacts --json")[0].at("name"), "Bob");

  // Larger than the auto-accept limit would prompt; this one is accepted at once.
  auto file = writeFile("report.bin", 3 * 1024 * 1024 + 17);
  auto sent = vesk("b", "send ann " + file.string() + " --wait --json");
  ASSERT_EQ(sent.status, 0) << sent.err << sent.out;
  auto result = nlohmann::json::parse(sent.out);
  ASSERT_EQ(result.at("transfers").size(), 1u);
  auto record = result.at("transfers")[0];
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("direction"), "sending");
  EXPECT_EQ(record.at("fileName"), "report.bin");
  EXPECT_EQ(record.at("size"), 3 * 1024 * 1024 + 17);

  auto received = json("a", "transfers --json");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("direction"), "receiving");
  EXPECT_EQ(received[0].at("status"), "completed");
  EXPECT_EQ(received[0].at("id"), record.at("id"));
  fs::path landed = received[0].at("url").get<std::string>();
  EXPECT_EQ(landed.parent_path(), dir_.path() / "a-received");
  EXPECT_EQ(sha256(landed), sha256(file));

  auto status = json("a", "status --json");
  EXPECT_EQ(status.at("version"), "0.1.0-scaffold");
  EXPECT_EQ(status.at("contacts"), 1);
  EXPECT_EQ(status.at("owner"), "Ann");

  // Piped, --wait prints plain lines, no bars.
  auto plain = vesk("b", "send Ann " + file.string() + " --wait");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("report.bin to Ann: completed"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("\033["), std::string::npos);

  // The second daemon for a state directory refuses to start.
  DaemonProcess again(dir_.path() / "a", dir_.path() / "x", "Ann", runtimeDir_);
  EXPECT_FALSE(again.running());
  EXPECT_NE(again.log().find("a daemon is already running for this state directory"),
            std::string::npos)
      << again.log();

  EXPECT_EQ(ann->stop(), 0);
  EXPECT_NE(ann->log().find("vesk daemon: stopped"), std::string::npos) << ann->log();
  EXPECT_EQ(vesk("a", "status").status, 2);
}

TEST_F(DaemonProgramTest, WrongInputGetsOneLineAndExit1AndChangesNothing) {
  auto ann = startDaemon("a", "Ann");
  auto bob = startDaemon("b", "Bob");
  auto link = json("a", "link --json").at("url").get<std::string>();
  ASSERT_EQ(vesk("b", "pair '" + link + "' --addr " + address("a")).status, 0);
  auto file = writeFile("note.txt", 100);
  fs::create_directories(dir_.path() / "folder");

  struct Case {
    std::string device;
    std::string arguments;
    std::string error;
  };
  std::vector<Case> cases = {
      {"b", "send Carol " + file.string(),
       "vesk: no contact matches \"Carol\" (see `vesk contacts`)"},
      {"b", "send Ann " + (dir_.path() / "folder").string(),
       "vesk: " + (dir_.path() / "folder").string() + " is a folder; only files can be sent"},
      {"b", "send Ann " + (dir_.path() / "missing").string(),
       "vesk: " + (dir_.path() / "missing").string() + ": no such file"},
      {"b", "pair vesk://pair?v=1", "vesk: not a pairing link: vesk://pair?v=1"},
      // Used up by the first pairing.
      {"b", "pair '" + link + "' --addr " + address("a"),
       "vesk: pairing failed: the link has expired, was used already, or its device refused it"},
      {"a", "accept 0C0FFEE0", "vesk: no transfer has the id 0C0FFEE0 (see `vesk transfers`)"},
      {"a", "cancel not-an-id", "vesk: no transfer has the id not-an-id (see `vesk transfers`)"},
      {"a", "send", "vesk: contact is required (see vesk --help)"},
  };
  for (const auto& c : cases) {
    auto run = vesk(c.device, c.arguments);
    EXPECT_EQ(run.status, 1) << c.arguments;
    EXPECT_EQ(run.err, c.error + "\n") << c.arguments;
  }
  EXPECT_TRUE(json("b", "transfers --json").empty());
  EXPECT_EQ(json("b", "contacts --json").size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "a-received" / "note.txt"));
}

}  // namespace
}  // namespace vesk
