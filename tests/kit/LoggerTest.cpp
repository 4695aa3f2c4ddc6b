/*
 * Checks how log patterns become text and which lines reach a sink. Apart from the direct
 * formatting test, each test puts a capturing sink in place for its scope, logs through the shared
 * logger and compares the captured level, category and text. The logger is shared by the whole
 * process, so a setting changed in one test has to be put back.
 */
#include <gtest/gtest.h>

#include <VeskKit/Logger.hpp>

namespace vesk {
namespace {

TEST(Logger, FormatRendersPlatformPlaceholdersAsValues) {
  struct Case {
    const char* pattern;
    std::vector<std::string> args;
    const char* expected;
  };
  // Arguments fill placeholders from left to right. A missing one renders as nothing, a surplus
  // one is ignored, and an unclosed placeholder is copied as it stands.
  const Case cases[] = {
      {"paired with %{public}s", {"abcdef123456"}, "paired with abcdef123456"},
      {"%{public}s sent %{public}ld bytes, %ld left", {"a", "10", "4"}, "a sent 10 bytes, 4 left"},
      {"100%% sure", {}, "100% sure"},
      {"missing %{public}s", {}, "missing "},
      {"unclosed %{public", {"x"}, "unclosed %{public"},
      {"no placeholder", {"x"}, "no placeholder"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::format(c.pattern, c.args), c.expected) << c.pattern;
}

TEST(Logger, CapturingSinkSeesLevelCategoryAndRenderedText) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scope(sink);
  Logger::shared().log(LogLevel::notice, "node %{public}s has %ld peers", "abc", 3);
  Logger::shared().log(LogLevel::error, "plain");
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  // No category was passed, so the entry carries the default one, and the number 3 arrives as
  // text.
  EXPECT_EQ(entries[0],
            (CapturingLogSink::Entry{LogLevel::notice, "VeskKit", "node abc has 3 peers"}));
  EXPECT_TRUE(sink->contains(LogLevel::error, "plain"));
  // The text was logged, but as an error: a match needs the level as well.
  EXPECT_FALSE(sink->contains(LogLevel::info, "plain"));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(Logger, CallersMayLogUnderACategoryOfTheirOwn) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scope(sink);
  Logger::shared().log("FinderSync", LogLevel::info, "menu requested: %{public}ld online", 2);
  Logger::shared().log("FinderSync", LogLevel::error, "plain");
  Logger::shared().log(LogLevel::info, "framework");
  // The last entry is back under the default category, so naming one affects that call alone.
  EXPECT_EQ(sink->entries(), (std::vector<CapturingLogSink::Entry>{
                                 {LogLevel::info, "FinderSync", "menu requested: 2 online"},
                                 {LogLevel::error, "FinderSync", "plain"},
                                 {LogLevel::info, "VeskKit", "framework"}}));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Per-packet lines would flood the journal: they are kept only when asked.
TEST(Logger, DebugLinesAreDroppedUnlessEnabled) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scope(sink);
  auto& logger = Logger::shared();
  // Kept so that the shared logger leaves this test with the setting it came with.
  const bool was = logger.debugEnabled();
  logger.setDebugEnabled(false);
  logger.log(LogLevel::debug, "packet %ld", 1);
  // The switch must also hold back debug lines logged under a caller's own category.
  logger.log("PeerNet", LogLevel::debug, "packet");
  logger.log(LogLevel::info, "kept");
  // Of the two numbered packets just the second is captured: lines logged while the switch is off
  // are dropped, not held for later.
  logger.setDebugEnabled(true);
  logger.log(LogLevel::debug, "packet %ld", 2);
  logger.setDebugEnabled(was);
  EXPECT_EQ(sink->entries(),
            (std::vector<CapturingLogSink::Entry>{{LogLevel::info, "VeskKit", "kept"},
                                                  {LogLevel::debug, "VeskKit", "packet 2"}}));
  EXPECT_STREQ(toString(LogLevel::debug), "debug");
}

}  // namespace
}  // namespace vesk
