#pragma once

// One `vesk daemon` child process for a test, its log read as it comes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vesk {

namespace fs = std::filesystem;

// Started with the given state and destination; its log is read until it
// says it runs.
class DaemonProcess {
 public:
  // `busAddress` is the session bus the daemon sees; none when empty.
  // `extraArguments` follow the daemon's own.
  DaemonProcess(const fs::path& state, const fs::path& destination, const std::string& owner,
                const fs::path& runtimeDir, const std::string& busAddress = {},
                const std::vector<std::string>& extraArguments = {}) {
    // A test daemon asks no router for a port: it stays on loopback.
    std::vector<std::string> arguments = {
        VESK_PROGRAM,  "--state-dir",   state.string(),       "daemon",  "--bind",
        "127.0.0.1:0", "--destination", destination.string(), "--owner", owner,
        "--label",     "test",          "--no-port-mapping"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], STDERR_FILENO);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
      if (busAddress.empty()) {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
      }
      ::unsetenv("JOURNAL_STREAM");
      ::unsetenv("INVOCATION_ID");
      ::execv(VESK_PROGRAM, argv.data());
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
    // The rest of the log, up to its end, first: a daemon whose log nobody
    // reads would block on writing it.
    waitForLine("\x01never");
    ::close(log_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
  }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  bool running_ = false;
  int exitStatus_ = -1;
  std::string seen_;
};

}  // namespace vesk
