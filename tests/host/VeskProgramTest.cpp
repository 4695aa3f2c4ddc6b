// Runs the `vesk` program itself.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <VeskKit/PairingCode.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ProgramRun.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Starts the built program through the shell and judges it from outside, by exit status, output
// and the files it leaves in a state directory of its own.
class VeskProgramTest : public ::testing::Test {
 protected:
  VeskProgramTest() {
    // Process id and test name keep tests that run in parallel apart. Leftovers of an earlier run
    // with the same id are removed first.
    dir_ = fs::temp_directory_path() /
           ("vesk-program-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~VeskProgramTest() override { fs::remove_all(dir_); }

  // The arguments reach a shell unchanged, so special characters must be quoted by the caller. The
  // stderr file is overwritten by each run.
  ProgramRun run(const std::string& arguments) {
    // Built by append: g++ 12 at -O2 misreports operator+ on a literal of
    // some lengths (-Warray-bounds), and the literal is the build's path.
    std::string command = VESK_PROGRAM;
    command.append(" ").append(arguments);
    return runCommand(command, dir_ / "stderr");
  }

  // Returns what follows "name:" up to the end of the line, without leading spaces: "node id:
  // ab12" gives "ab12". A missing name gives "".
  static std::string field(const std::string& out, const std::string& name) {
    auto at = out.find(name + ":");
    if (at == std::string::npos) return {};
    auto start = out.find_first_not_of(' ', at + name.size() + 1);
    return out.substr(start, out.find('\n', start) - start);
  }

  // Not created by the fixture, so a test can tell whether the program made it.
  fs::path state() const { return dir_ / "state"; }
  fs::path dir_;
};

TEST_F(VeskProgramTest, IdShowsTheSameNodeIdOnEveryRunAndAFreshLinkEachTime) {
  auto first = run("--state-dir " + state().string() + " id --no-qr --owner Ann");
  ASSERT_EQ(first.status, 0) << first.err;
  auto nodeId = field(first.out, "node id");
  EXPECT_EQ(nodeId.size(), 64u);
  auto code = PairingCode::fromUrl(field(first.out, "pairing link"));
  EXPECT_EQ(code.version(), 1);
  EXPECT_EQ(code.nodeId(), nodeId);
  EXPECT_EQ(code.label(), "Ann");
  EXPECT_EQ(code.secret().size(), PairingCode::secretByteCount);
  EXPECT_EQ(fs::status(state() / "identity.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Without a subcommand `vesk` does the same, and prints the QR code.
  auto second = run("--state-dir " + state().string());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(field(second.out, "node id"), nodeId);
  auto again = PairingCode::fromUrl(field(second.out, "pairing link"));
  // The node id stays the same while the secret in the link differs, so the identity is stored and
  // the secret is made anew for each run.
  EXPECT_NE(again.secret(), code.secret());
  EXPECT_NE(second.out.find("\u2588"), std::string::npos);
}

TEST_F(VeskProgramTest, StoredKeyOfTheWrongLengthFailsAndIsKept) {
  fs::create_directories(state());
  {
    std::ofstream key(state() / "identity.key", std::ios::binary);
    // One byte short of the 32 that a key needs.
    key << std::string(31, 'k');
  }
  auto result = run("--state-dir " + state().string() + " id");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("identityUnavailable(\"secret key must be 32 bytes, got 31\")"),
            std::string::npos)
      << result.err;
  // The size shows that no new 32-byte key was written over the bad file.
  EXPECT_EQ(fs::file_size(state() / "identity.key"), 31u);
}

TEST_F(VeskProgramTest, UnknownCommandIsAUsageError) {
  auto result = run("--state-dir " + state().string() + " frobnicate");
  EXPECT_NE(result.status, 0);
  // The command must be rejected before any state is created.
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(VeskProgramTest, MalformedPairingLinkIsRefusedEvenWithoutADaemon) {
  // The single quotes matter: an unquoted & would end the command and put it in the background.
  auto result = run("--state-dir " + state().string() + " pair 'vesk://pair?v=1&n=&s=x'");
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("not a pairing link"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vesk
