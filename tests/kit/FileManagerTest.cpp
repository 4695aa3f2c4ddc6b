/*
 * Exercises LocalFileManager on the real file system: atomic writes, moves, symlink resolution and
 * queries on missing paths. Each test works in its own temporary directory, made before it and
 * deleted after it. Changes that cannot be carried out are expected to throw filesystem_error,
 * while queries answer with false or an empty value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <VeskKit/FileManager.hpp>
#include <filesystem>
#include <fstream>

namespace vesk {
namespace {

namespace fs = std::filesystem;

class LocalFileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vesk-fm-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run could have the same name;
    // its files would upset the entry count below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  LocalFileManager files_;
};

TEST_F(LocalFileManagerTest, AtomicWriteReplacesWholeFileWithRequestedModeAndLeavesNoTemporary) {
  auto path = dir_ / "identity.key";
  files_.writeAtomically(path, asBytes("old"), fs::perms(0600));
  files_.writeAtomically(path, asBytes("new content"), fs::perms(0600));
  auto data = files_.readFile(path);
  EXPECT_EQ(std::string(data.begin(), data.end()), "new content");
  EXPECT_EQ(files_.attributes(path)->permissions, fs::perms(0600));
  // A temporary file left by either write would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LocalFileManagerTest, AtomicWriteIntoMissingDirectoryFailsWithTheSystemError) {
  EXPECT_THROW(files_.writeAtomically(dir_ / "missing" / "f", asBytes("x")), fs::filesystem_error);
}

TEST_F(LocalFileManagerTest, MoveNeverReplacesAnExistingFile) {
  files_.writeAtomically(dir_ / "a", asBytes("a"));
  files_.writeAtomically(dir_ / "b", asBytes("b"));
  EXPECT_THROW(files_.moveItem(dir_ / "a", dir_ / "b"), fs::filesystem_error);
  EXPECT_EQ(files_.readFile(dir_ / "b"), Bytes{'b'});
  // This move also shows that the refused one left "a" in place.
  files_.moveItem(dir_ / "a", dir_ / "c");
  EXPECT_FALSE(files_.fileExists(dir_ / "a"));
  EXPECT_EQ(files_.readFile(dir_ / "c"), Bytes{'a'});
}

TEST_F(LocalFileManagerTest, ResolvesSymlinksAndKeepsMissingTail) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // The expected path goes through canonical because the temporary directory may itself lie behind
  // a symlink. new.txt does not exist, so its name must be carried over as it is.
  EXPECT_EQ(files_.resolvingSymlinks(dir_ / "link" / "new.txt"),
            fs::canonical(dir_ / "real") / "new.txt");
}

TEST_F(LocalFileManagerTest, QueriesReportAbsentInsteadOfThrowing) {
  EXPECT_FALSE(files_.fileExists(dir_ / "nope"));
  EXPECT_FALSE(files_.isReadableFile(dir_ / "nope"));
  EXPECT_FALSE(files_.isDirectory(dir_ / "nope"));
  EXPECT_FALSE(files_.attributes(dir_ / "nope"));
  EXPECT_TRUE(files_.isDirectory(dir_));
  EXPECT_GT(files_.availableCapacity(dir_), 0);
}

}  // namespace
}  // namespace vesk
