/*
 * Checks the text that ProgressView writes for transfers, both as plain lines for a pipe and as
 * bars redrawn in place on a terminal. The tests build a line with record(), change a few fields,
 * and compare what reached a string stream, so wording, rounding and escapes are all fixed by the
 * expected strings. The last test checks the formatting functions on their own.
 */
#include <gtest/gtest.h>

#include <VeskHost/Formatting.hpp>
#include <VeskHost/ProgressView.hpp>
#include <sstream>

namespace vesk::host {
namespace {

// The size is fixed at 1000, so 100 bytes make a tenth and 120 bytes read as 12%. The id is the
// same on each call, so successive records describe one transfer unless a test changes it.
TransferLine record(std::string status, std::int64_t bytes) {
  TransferLine line;
  line.id = "6B1D3A52-0000-4000-8000-000000000001";
  line.direction = "sending";
  line.peerNodeId = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  line.fileName = "movie.mkv";
  line.size = 1000;
  line.bytesTransferred = bytes;
  line.status = std::move(status);
  return line;
}

TEST(ProgressViewTest, PipedItPrintsChangesAndEachTenth) {
  std::ostringstream out;
  ProgressView view(out, false, {{"a1b2c3d4e5f60718293a4b5c6d7e8f90", "Ann"}});
  view.show(record("offered", 0));
  // An exact repeat must add nothing to the output.
  view.show(record("offered", 0));
  auto active = record("active", 120);
  active.bytesPerSecond = 2 * 1024 * 1024;
  active.remaining = 75;
  view.show(active);
  active.bytesTransferred = 150;  // same tenth
  view.show(active);
  // 200 of 1000 enters a new tenth, so a line appears although the status is still active. Without
  // a remaining time the "left" part is dropped.
  active.bytesTransferred = 200;
  active.remaining = std::nullopt;
  view.show(active);
  auto failed = record("failed", 0);
  failed.reason = "peer did not respond";
  view.show(failed);
  EXPECT_EQ(out.str(),
            "movie.mkv to Ann: offered\n"
            "movie.mkv to Ann: active 12% of 1000 B, 2.0 MiB/s, 1 min 15 s left\n"
            "movie.mkv to Ann: active 20% of 1000 B, 2.0 MiB/s\n"
            "movie.mkv to Ann: failed (peer did not respond)\n");
}

TEST(ProgressViewTest, OnATerminalItRedrawsOneBarPerTransfer) {
  std::ostringstream out;
  ProgressView view(out, true, {}, 100);
  view.show(record("active", 500));
  auto second = record("queued", 0);
  // A new id makes this a second bar instead of an update of the first.
  second.id = "other";
  view.show(second);
  view.show(record("completed", 1000));
  auto text = out.str();
  // Third drawing: back two lines, both redrawn.
  auto last = text.rfind("\033[2F");
  // Searching from the last cursor movement keeps earlier drawings in the stream from satisfying
  // the checks below.
  ASSERT_NE(last, std::string::npos);
  auto tail = text.substr(last);
  EXPECT_NE(tail.find("movie.mkv \u2192 a1b2c3d4e5f6"), std::string::npos) << tail;
  EXPECT_NE(tail.find("100%  completed"), std::string::npos) << tail;
  EXPECT_NE(tail.find("0%  queued"), std::string::npos) << tail;
}

TEST(ProgressViewTest, BarsAreCutToTheTerminalsWidthWithoutSplittingACharacter) {
  std::ostringstream out;
  ProgressView view(out, true, {}, 30);
  auto active = record("active", 500);
  active.fileName = "\u00e9t\u00e9-holiday-videos.mkv";
  view.show(active);
  auto line = out.str().substr(4);  // after the clearing escape
  line.pop_back();                  // the line break
  // 29 characters, two of which take two bytes and the bar's blocks three.
  std::size_t characters = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts characters.
  for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(characters, 29u) << line;
  // These are 29 bytes but 25 characters: both accented letters take two bytes and the arrow
  // three.
  EXPECT_EQ(line.substr(0, 29), "\u00e9t\u00e9-holiday-videos.mkv \u2192 ");
}

TEST(ProgressViewTest, OffersWaitingForAnAnswerSayHowToAnswer) {
  std::ostringstream out;
  ProgressView view(out, false, {});
  auto offer = record("offered", 0);
  offer.direction = "receiving";
  offer.needsAnswer = true;
  EXPECT_EQ(view.describe(offer),
            "movie.mkv from a1b2c3d4e5f6: waiting for your answer (1000 B): vesk accept "
            "6B1D3A52-0000-4000-8000-000000000001 / vesk decline "
            "6B1D3A52-0000-4000-8000-000000000001");
}

TEST(FormattingTest, SizesSpeedsAndDurations) {
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1536), "1.5 KiB");
  EXPECT_EQ(formatBytes(std::int64_t(1) << 30), "1.0 GiB");
  // INT64_MAX is one byte short of 8 EiB and rounds up to it.
  EXPECT_EQ(formatBytes(INT64_MAX), "8.0 EiB");
  EXPECT_EQ(formatSpeed(std::nullopt), "");
  EXPECT_EQ(formatSpeed(-1.0), "");
  EXPECT_EQ(formatDuration(59.4), "59 s");
  // 3725 is 3600 + 2 * 60 + 5; from an hour on, the seconds are left out.
  EXPECT_EQ(formatDuration(3725), "1 h 02 min");
  EXPECT_EQ(formatDuration(1e300), "");
}

}  // namespace
}  // namespace vesk::host
