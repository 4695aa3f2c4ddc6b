#include <VeskKit/FileIdentityStore.hpp>
#include <system_error>

namespace vesk {

namespace fs = std::filesystem;

FileIdentityStore::FileIdentityStore(fs::path directory, std::shared_ptr<FileManager> fileManager)
    : directory_(std::move(directory)),
      fileManager_(fileManager ? std::move(fileManager) : std::make_shared<LocalFileManager>()) {}

std::optional<Bytes> FileIdentityStore::loadSecretKey() {
  return readFileIfPresent(*fileManager_, keyFile());
}

void FileIdentityStore::saveSecretKey(ByteView secretKey) {
  fileManager_->createDirectories(directory_);
  // The mode is given at creation, so the key is never readable by others,
  // not even for the moment between writing and a later chmod.
  fileManager_->writeAtomically(keyFile(), secretKey,
                                fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace vesk
