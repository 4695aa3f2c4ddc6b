#pragma once

#include <VeskKit/FileManager.hpp>
#include <VeskKit/IdentityStore.hpp>
#include <filesystem>
#include <memory>
#include <string_view>

namespace vesk {

// Keeps the secret key as the raw bytes of `directory`/"identity.key" (no
// header, no encoding), readable and writable by its owner only. File-system
// failures are passed on unchanged as std::filesystem::filesystem_error or
// std::system_error, never wrapped in VeskError.
class FileIdentityStore final : public IdentityStore {
 public:
  static constexpr std::string_view keyFileName = "identity.key";

  // Touches nothing. A null file manager means the local file system.
  explicit FileIdentityStore(std::filesystem::path directory,
                             std::shared_ptr<FileManager> fileManager = nullptr);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path keyFile() const { return directory_ / keyFileName; }

  // nullopt only when no file is at keyFile(); any other failure to read it
  // is raised, so that a key that exists is never mistaken for a missing one.
  std::optional<Bytes> loadSecretKey() override;
  // Creates the directory (with missing parents), then replaces the key file
  // atomically with a file created with mode 600.
  void saveSecretKey(ByteView secretKey) override;

 private:
  std::filesystem::path directory_;
  std::shared_ptr<FileManager> fileManager_;
};

}  // namespace vesk
