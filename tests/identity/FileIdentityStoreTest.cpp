/*
 * Tests the identity key on disk, mostly through IdentityManager on top of a FileIdentityStore. A
 * file manager that can fail on request, counts calls and records writes sits below the store,
 * while the files themselves are real. The tests hold to one rule: a new key is made when none
 * exists, and a key file that is unreadable or malformed stays as it is. Errors of the file system
 * must come through unwrapped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <fstream>
#include <support/FaultyFileManager.hpp>

#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Call = FaultyFileManager::Call;

// Remembers the bytes of every atomic write, including the ones made to fail.
class RecordingFileManager : public FaultyFileManager {
 public:
  // The bytes are stored before the call is forwarded, because the base class may throw and the
  // attempted key would then be lost to the test.
  void writeAtomically(const Path& path, ByteView data, fs::perms permissions) override {
    written.emplace_back(data.begin(), data.end());
    FaultyFileManager::writeAtomically(path, data, permissions);
  }
  std::vector<Bytes> written;
};

// Sets the umask of the whole process and puts the previous one back at the end of the scope, also
// when an exception leaves it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

Bytes readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class FileIdentityStoreTest : public ::testing::Test {
 protected:
  // Three levels that don't exist at first, so a save has to create the parents too.
  fs::path stateDir() const { return dir_.path() / "a" / "b" / "state"; }
  // Builds a new manager and store on each call, like a restart of the program. Both use the same
  // files_, so queued failures and counts carry over.
  NodeIdentity loadOrCreate() {
    return IdentityManager(std::make_shared<FileIdentityStore>(stateDir(), files_)).loadOrCreate();
  }

  TempDirectory dir_;
  std::shared_ptr<RecordingFileManager> files_ = std::make_shared<RecordingFileManager>();
};

TEST_F(FileIdentityStoreTest, KeyFileIsIdentityKeyInTheDirectory) {
  FileIdentityStore store(stateDir());
  EXPECT_EQ(store.directory(), stateDir());
  EXPECT_EQ(store.keyFile(), stateDir() / "identity.key");
  EXPECT_FALSE(fs::exists(dir_.path() / "a")) << "construction touches nothing";
}

TEST_F(FileIdentityStoreTest, FirstStartCreatesTheDirectoryAndWritesTheRawKey) {
  auto identity = loadOrCreate();
  auto keyFile = stateDir() / "identity.key";
  ASSERT_TRUE(fs::is_regular_file(keyFile));
  auto bytes = readAll(keyFile);
  EXPECT_EQ(bytes.size(), 32u);
  // The file holds the bare 32 bytes of the secret key, with no header or encoding around them.
  EXPECT_TRUE(std::ranges::equal(bytes, identity.secretKey()));
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(stateDir()), fs::directory_iterator()), 1);
}

TEST_F(FileIdentityStoreTest, KeyFileIsOnlyForItsOwnerWhateverTheUmask) {
  // Wider masks must not open the file to others, narrower ones must not lock
  // the owner out.
  fs::create_directories(stateDir());
  // Mask 0 would reveal a file created with wide permissions. With 0277 a file created as 0600
  // would end up as 0400, so the mode has to be set regardless of the mask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    // Without this the later rounds would load the existing key and write nothing.
    fs::remove(stateDir() / "identity.key");
    {
      ScopedUmask umask(mask);
      loadOrCreate();
    }
    EXPECT_EQ(fs::status(stateDir() / "identity.key").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(FileIdentityStoreTest, SavingIntoAnExistingDirectoryReplacesTheFile) {
  fs::create_directories(stateDir());
  writeFile(stateDir() / "identity.key", Bytes(32, 1));
  FileIdentityStore(stateDir()).saveSecretKey(Bytes(32, 2));
  EXPECT_EQ(readAll(stateDir() / "identity.key"), Bytes(32, 2));
  EXPECT_EQ(fs::status(stateDir() / "identity.key").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileIdentityStoreTest, KeyFileOfTheWrongLengthIsLeftUntouched) {
  // Empty, one byte short and one byte long. An empty file counts as a bad key, not as a missing
  // one.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    fs::create_directories(stateDir());
    auto keyFile = stateDir() / "identity.key";
    Bytes bad(length, 0xa5);
    writeFile(keyFile, bad);
    // Differs from the 0600 of a saved key, so an attempt to tidy up the mode would be noticed
    // below.
    fs::permissions(keyFile, fs::perms(0640));
    auto modified = fs::last_write_time(keyFile);
    files_->resetCounts();

    try {
      loadOrCreate();
      ADD_FAILURE() << "accepted a key file of " << length << " bytes";
    } catch (const VeskError& error) {
      EXPECT_EQ(error, VeskError::identityUnavailable("secret key must be 32 bytes, got " +
                                                      std::to_string(length)));
    }
    EXPECT_EQ(readAll(keyFile), bad);
    EXPECT_EQ(fs::last_write_time(keyFile), modified);
    EXPECT_EQ(fs::status(keyFile).permissions(), fs::perms(0640));
    // The counts show that no write was even tried, which a comparison of contents alone could not
    // prove.
    EXPECT_EQ(files_->calls(Call::writeAtomically), 0);
    EXPECT_EQ(files_->calls(Call::createDirectories), 0);
    EXPECT_EQ(files_->calls(Call::setPermissions), 0);
  }
}

TEST_F(FileIdentityStoreTest, ReadFailuresArePassedOnAndNeverTakenForAMissingKey) {
  // A key that exists but cannot be read must not be replaced by a new one.
  fs::create_directories(stateDir());
  writeFile(stateDir() / "identity.key", Bytes(32, 7));
  const std::errc errors[] = {std::errc::permission_denied, std::errc::io_error};
  for (auto code : errors) {
    SCOPED_TRACE(int(code));
    files_->resetCounts();
    // The file is intact; just the next read is made to fail. The error must arrive with its own
    // code, since taking it for "no key" would replace a good identity.
    files_->failNext(Call::readFile, fs::filesystem_error("open", stateDir() / "identity.key",
                                                          std::make_error_code(code)));
    try {
      loadOrCreate();
      ADD_FAILURE() << "loadOrCreate succeeded";
    } catch (const VeskError&) {
      ADD_FAILURE() << "a file error was wrapped";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::make_error_code(code));
    }
    EXPECT_EQ(files_->calls(Call::writeAtomically), 0);
    EXPECT_EQ(readAll(stateDir() / "identity.key"), Bytes(32, 7));
  }
}

TEST_F(FileIdentityStoreTest, KeyPathThatIsADirectoryFailsWithTheSystemError) {
  fs::create_directories(stateDir() / "identity.key");
  EXPECT_THROW(loadOrCreate(), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(stateDir() / "identity.key"));
}

TEST_F(FileIdentityStoreTest, SaveFailuresArePassedOnAndTheUnsavedKeyIsNeverUsed) {
  // The two steps of a save. When the directory step fails, no write is attempted and the list of
  // lost keys is empty; when the write fails, it holds the key that never reached the disk.
  for (auto failing : {Call::createDirectories, Call::writeAtomically}) {
    SCOPED_TRACE(FaultyFileManager::name(failing));
    fs::remove_all(dir_.path() / "a");
    files_->written.clear();
    files_->failNext(failing);
    EXPECT_THROW(loadOrCreate(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(stateDir() / "identity.key"));
    // Copied now, because the next start adds its own key to the same list.
    auto attempted = files_->written;

    // The next start makes a new key instead of reusing the lost one.
    auto identity = loadOrCreate();
    for (const auto& lost : attempted) {
      EXPECT_FALSE(std::ranges::equal(lost, identity.secretKey()));
    }
    // The key in use and the key on disk must agree, or the next start would have another
    // identity.
    EXPECT_TRUE(std::ranges::equal(readAll(stateDir() / "identity.key"), identity.secretKey()));
  }
}

TEST_F(FileIdentityStoreTest, DirectoryThatIsAFileFailsWithTheSystemError) {
  fs::create_directories(stateDir().parent_path());
  // A file stands where the directory should be. It must survive the failed start with its three
  // bytes unchanged.
  writeFile(stateDir(), Bytes{1, 2, 3});
  EXPECT_THROW(loadOrCreate(), fs::filesystem_error);
  EXPECT_EQ(readAll(stateDir()), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace vesk
