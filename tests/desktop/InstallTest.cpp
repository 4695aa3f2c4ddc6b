// Runs scripts/install against this build, into a home directory of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <support/TempDirectory.hpp>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The status is what pclose returns, a wait status and not a plain exit code. Zero still means a
// normal exit with code 0, and -1 stands for a pipe that could not be opened.
struct Run {
  int status;
  std::string out;
};

Run run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  Run result{-1, {}};
  if (!pipe) return result;
  char buffer[4096];
  // Reads to the end before pclose, so a command with much output is not cut off. Appending by
  // count also keeps any NUL bytes.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.out.append(buffer, n);
  }
  result.status = ::pclose(pipe);
  return result;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InstallTest, PutsTheProgramTheLinkHandlerAndTheUnitInTheUsersHome) {
  TempDirectory temp;
  // xdg-mime, a shell script, loses its way in a home directory with spaces.
  auto home = temp.path() / "home";
  fs::create_directories(home);
  // Without the XDG variables the tools fall back to directories under HOME, which keeps the
  // installation out of the real user's files.
  auto env =
      "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS HOME='" + home.string() + "' ";
  auto install = run(env + VESK_SOURCE_DIR "/scripts/install --build '" VESK_BINARY_DIR "'");
  ASSERT_EQ(install.status, 0) << install.out;

  auto program = home / ".local" / "bin" / "vesk";
  auto entry = home / ".local" / "share" / "applications" / "vesk.desktop";
  auto unit = home / ".config" / "systemd" / "user" / "vesk.service";
  ASSERT_TRUE(fs::exists(program));
  ASSERT_TRUE(fs::exists(entry));
  ASSERT_TRUE(fs::exists(unit));

  // The installed program runs on its own, with the libraries installed beside it.
  auto help = run("LD_LIBRARY_PATH= '" + program.string() + "' --help");
  EXPECT_EQ(help.status, 0) << help.out;

  auto entryText = contentOf(entry);
  EXPECT_NE(entryText.find("Exec=\"" + program.string() + "\" open %u\n"), std::string::npos)
      << entryText;
  EXPECT_NE(entryText.find("MimeType=x-scheme-handler/vesk;\n"), std::string::npos);
  auto validate = run("desktop-file-validate '" + entry.string() + "'");
  EXPECT_EQ(validate.status, 0) << validate.out;

  auto unitText = contentOf(unit);
  EXPECT_NE(unitText.find("ExecStart=\"" + program.string() + "\" daemon\n"), std::string::npos)
      << unitText;

  // Not every machine has systemd-analyze, so the unit is verified just where the shell finds it.
  if (run("command -v systemd-analyze").status == 0) {
    auto verify = run("systemd-analyze verify '" + unit.string() + "'");
    EXPECT_EQ(verify.status, 0) << verify.out;
  }

  // The query needs the same environment as the installation, or it would read another home's
  // associations.
  auto handler = run(env + "xdg-mime query default x-scheme-handler/vesk");
  // Strips trailing line breaks: the last other character of "vesk.desktop" is at index 11, so 12
  // characters remain. For empty output npos + 1 wraps to 0 and gives an empty string.
  EXPECT_EQ(handler.out.substr(0, handler.out.find_last_not_of('\n') + 1), "vesk.desktop");

  // Installing again replaces the files in place.
  auto again = run(env + VESK_SOURCE_DIR "/scripts/install --build '" VESK_BINARY_DIR "'");
  EXPECT_EQ(again.status, 0) << again.out;
  // Equal text shows that a second run does not append to the entry.
  EXPECT_EQ(contentOf(entry), entryText);
}

}  // namespace
}  // namespace vesk
