/*
 * Runs ProcessURLOpener against a real script that reports its arguments through a FIFO. The tests
 * check that a URL arrives as one unchanged argument, that the program is found through PATH, and
 * that one that cannot be started gives a false result.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <VeskFinderSync/URLOpener.hpp>
#include <string>
#include <vector>

#include "FinderTestSupport.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

using namespace findertest;

// Waiting also reaps the child; -1 stands for a failed wait or a death by signal.
int exitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Text that a shell would split, expand or run: it must reach the program
// as one argument, unchanged.
const char* const kHostileURLs[] = {
    "vesk://send?req=0F8FAD5B-D9CB-469F-A165-70867728950E",
    "vesk://send?req=x; touch pwned",
    "vesk://send?req=$(touch pwned)&b=`touch pwned` *",
    "-n vesk://send?req=a b",
};

TEST(ProcessURLOpener, PassesTheURLAsOneArgumentWithoutAShell) {
  TempDirectory temp;
  URLRecorder recorder(temp.path() / "bin", "opener");
  ProcessURLOpener opener(recorder.program().string());
  for (const char* url : kHostileURLs) {
    auto pid = opener.start(url);
    ASSERT_TRUE(pid) << url;
    auto call = recorder.nextCall();
    EXPECT_EQ(exitStatus(*pid), 0) << url;
    ASSERT_TRUE(call) << url;
    EXPECT_EQ(*call, (std::vector<std::string>{"argc=1", url}));
  }
  // A shell running the text would have left this file in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(temp.path() / "bin" / "pwned"));
}

TEST(ProcessURLOpener, OpenFindsTheProgramThroughPath) {
  TempDirectory temp;
  URLRecorder recorder(temp.path() / "bin");
  // Copied at once, since the setenv below may invalidate the pointer.
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (recorder.directory().string() + ":" + savedPath).c_str(), 1);
  ProcessURLOpener opener;
  bool opened = opener.open("vesk://send?req=ABC");
  auto call = recorder.nextCall();
  ::setenv("PATH", savedPath.c_str(), 1);
  // Checked after PATH is restored, because a failing ASSERT leaves the test early.
  EXPECT_TRUE(opened);
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (std::vector<std::string>{"argc=1", "vesk://send?req=ABC"}));
}

TEST(ProcessURLOpener, AMissingProgramIsReportedNotRaised) {
  ProcessURLOpener opener("/nonexistent/vesk-opener");
  EXPECT_FALSE(opener.start("vesk://send?req=A"));
  EXPECT_FALSE(opener.open("vesk://send?req=A"));
}

}  // namespace
}  // namespace vesk
