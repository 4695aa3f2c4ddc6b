// The logind idle inhibitor against a stand-in logind (python3-dbusmock's
// template) on a private bus that poses as the system bus.

#include <gmock/gmock.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <VeskKit/LogindSystemActivity.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <string>

namespace vesk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What a shell command prints.
std::string outputOf(const std::string& command) {
  // Stays empty if the pipe cannot be opened. Output longer than the buffer is gathered piece by
  // piece, and only standard output is read.
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

// Without a newline `find` gives `npos`, and `substr` then returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class LogindActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' "
                    "2>/dev/null") != 0) {
      // The skip returns from `SetUp`, but `TearDown` still runs, with both process ids at 0.
      GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    }
    auto started = outputOf("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    // The daemon prints its address on one line and its process id on the next, so the number is
    // parsed from just after the first newline.
    address_ = firstLine(started);
    daemonPid_ = std::stoi(started.substr(started.find('\n') + 1));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // The mock runs in the background and `$!` gives its process id. Its output is redirected
    // because it would otherwise hold the pipe open, and `outputOf` would wait for it to exit.
    mockPid_ = std::stoi(
        outputOf("/usr/bin/python3 -m dbusmock --system -t logind >/dev/null 2>&1 & echo $!"));
    ASSERT_EQ(std::system("gdbus wait --system --timeout 20 org.freedesktop.login1"), 0);
  }
  void TearDown() override {
    // An id of 0 means not started; `kill` with 0 would signal the test's own process group.
    if (mockPid_ > 0) ::kill(mockPid_, SIGTERM);
    if (daemonPid_ > 0) ::kill(daemonPid_, SIGTERM);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  static std::string inhibitors() {
    return outputOf(
        "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 "
        "-m org.freedesktop.login1.Manager.ListInhibitors");
  }

  std::string address_;
  int daemonPid_ = 0;
  int mockPid_ = 0;
};

TEST_F(LogindActivity, HoldsAnIdleInhibitorUntilTheHandleGoes) {
  LogindSystemActivity activity;
  // Left open at the end, since the user and process ids that follow in each entry vary.
  const auto entry = "('idle', 'Vesk', 'Vesk file transfer', 'block'";
  EXPECT_THAT(inhibitors(), Not(HasSubstr(entry)));
  auto handle = activity.begin(TransferEngine::activityReason);
  EXPECT_THAT(inhibitors(), HasSubstr(entry));
  handle.reset();
  // logind drops the lock when it sees the descriptor closed, in its own
  // time; each call gives it a turn.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) dropped = inhibitors().find(entry) == std::string::npos;
  EXPECT_TRUE(dropped);
}

TEST(LogindActivityWithoutBus, DoesNothingAndNeverFails) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vesk-test-bus", 1);
  // No socket exists at this path, so no bus can be reached, yet each call must still return a
  // handle. This test needs no daemon and so does not use the fixture.
  LogindSystemActivity activity;
  auto first = activity.begin("Vesk file transfer");
  auto second = activity.begin("Vesk file transfer");
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vesk::test
