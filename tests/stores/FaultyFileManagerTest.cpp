/*
 * Checks the fault-injecting file manager on real files: an armed call fails once or until
 * cleared, and an unarmed one reaches the disk. Failures are armed per Call, so other calls on the
 * same FaultyFileManager keep working meanwhile.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <support/FaultyFileManager.hpp>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Call = FaultyFileManager::Call;

class FaultyFileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the run's seed and the test's name, which keeps tests of one run apart. It
    // can recur in a later run, so leftovers are removed before the directory is created.
    dir_ = fs::temp_directory_path() /
           ("vesk-faulty-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FaultyFileManagerTest, FailNextFailsOnceThenForwards) {
  FaultyFileManager fm;
  auto file = dir_ / "a.txt";
  fm.failNext(Call::writeAtomically);
  EXPECT_THROW(fm.writeAtomically(file, asBytes("x")), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(file));
  fm.writeAtomically(file, asBytes("y"));
  EXPECT_EQ(asText(fm.readFile(file)), "y");
  // Attempts are counted, so the failed write is one of the 2.
  EXPECT_EQ(fm.calls(Call::writeAtomically), 2);
  EXPECT_EQ(fm.failures(Call::writeAtomically), 1);
}

TEST_F(FaultyFileManagerTest, FailAlwaysRaisesTheGivenErrorUntilCleared) {
  FaultyFileManager fm;
  fm.failAlways(Call::createDirectories, std::runtime_error("disk on fire"));
  for (int i = 0; i < 3; ++i) {
    try {
      fm.createDirectories(dir_ / "sub");
      FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
      // filesystem_error also derives from runtime_error, so only the text proves that the given
      // error came through.
      EXPECT_STREQ(e.what(), "disk on fire");
    }
  }
  fm.clear(Call::createDirectories);
  fm.createDirectories(dir_ / "sub");
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
}

TEST_F(FaultyFileManagerTest, FailedQueriesReportAbsentAndOtherCallsAreUnaffected) {
  FaultyFileManager fm;
  fm.writeAtomically(dir_ / "f", asBytes("z"));
  fm.failNext(Call::fileExists);
  // A failing query does not throw; it answers false, here once.
  EXPECT_FALSE(fm.fileExists(dir_ / "f"));
  EXPECT_TRUE(fm.fileExists(dir_ / "f"));
  EXPECT_TRUE(fm.isReadableFile(dir_ / "f"));
  fm.setAvailableCapacity(1234);
  EXPECT_EQ(fm.availableCapacity(dir_), 1234);
}

}  // namespace
}  // namespace vesk
