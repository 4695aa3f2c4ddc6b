/*
 * Checks how the state directory is chosen from the user's data directory, the home directory and
 * the account's home, in that order. Each row of one table runs under its own capturing log sink,
 * so the path and the log are judged together. An error may be logged just when the working
 * directory has to serve as fallback.
 */
#include <gtest/gtest.h>

#include <VeskHost/StateDirectory.hpp>
#include <VeskKit/Logger.hpp>

namespace vesk::host {
namespace {

TEST(StateDirectoryTest, DefaultIsTheGroupContainerInTheUserDataDirectory) {
  struct Case {
    const char* name;
    // In order: XDG_DATA_HOME, HOME and the account's home. Empty or relative values are passed
    // over, so {none, "home", "/home/pw"} ends up under /home/pw.
    UserDirectories dirs;
    std::filesystem::path expected;
    bool fallback;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"XDG_DATA_HOME wins", {"/data", "/home/u", "/home/pw"}, "/data/org.test.group", false},
      {"HOME without XDG_DATA_HOME",
       {none, "/home/u", "/home/pw"},
       "/home/u/.local/share/org.test.group",
       false},
      {"empty XDG_DATA_HOME is unset",
       {"", "/home/u", none},
       "/home/u/.local/share/org.test.group",
       false},
      {"relative XDG_DATA_HOME is ignored",
       {"data", "/home/u", none},
       "/home/u/.local/share/org.test.group",
       false},
      {"account home when HOME is unset",
       {none, none, "/home/pw"},
       "/home/pw/.local/share/org.test.group",
       false},
      {"relative HOME is ignored",
       {none, "home", "/home/pw"},
       "/home/pw/.local/share/org.test.group",
       false},
      {"no home at all: development fallback", {none, "", none}, "/work/dir/Vesk", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scoped(sink);
    EXPECT_EQ(defaultStateDirectory(c.dirs, "org.test.group", "/work/dir"), c.expected);
    EXPECT_EQ(sink->contains(LogLevel::error,
                             "App Group org.test.group unavailable; using development fallback"),
              c.fallback);
    // The count also catches stray entries that the search for one message would miss.
    EXPECT_EQ(sink->entries().size(), c.fallback ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vesk::host
