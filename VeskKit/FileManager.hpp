#pragma once

#include <VeskKit/Bytes.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vesk {

// The file-system seam. The real implementation passes operating-system
// errors on unchanged as std::filesystem::filesystem_error or
// std::system_error; a test double may fail any chosen call.
class FileManager {
 public:
  using Path = std::filesystem::path;

  struct Attributes {
    std::int64_t size = 0;
    bool isDirectory = false;
    bool isSymlink = false;
    std::filesystem::perms permissions = std::filesystem::perms::none;
    std::filesystem::file_time_type modified{};
  };

  virtual ~FileManager() = default;

  // Queries never throw: a path that cannot be examined is reported absent.
  virtual bool fileExists(const Path& path) const = 0;  // follows symbolic links
  virtual bool isReadableFile(const Path& path) const = 0;
  virtual bool isDirectory(const Path& path) const = 0;
  virtual std::optional<Attributes> attributes(
      const Path& path) const = 0;  // does not follow links

  virtual void createDirectories(const Path& path) = 0;
  virtual Bytes readFile(const Path& path) const = 0;
  // Writes a temporary file in the same directory, flushes it to stable
  // storage, renames it over `path` and flushes the directory: a reader sees
  // the old or the new content, never a mix. `permissions` apply to the new
  // file from its creation.
  virtual void writeAtomically(
      const Path& path, ByteView data,
      std::filesystem::perms permissions = std::filesystem::perms(0644)) = 0;
  // Fails, without replacing anything, if `to` exists.
  virtual void moveItem(const Path& from, const Path& to) = 0;
  virtual void removeItem(const Path& path) = 0;
  virtual void setPermissions(const Path& path, std::filesystem::perms permissions) = 0;
  // The path with every symbolic link of its existing prefix resolved; the
  // rest, including a dangling link, is appended lexically. Callers that must
  // not follow a dangling link check attributes() of the path itself.
  virtual Path resolvingSymlinks(const Path& path) const = 0;
  // Bytes available to an unprivileged user on the volume holding `path`,
  // capped at the largest 64-bit signed value.
  virtual std::int64_t availableCapacity(const Path& path) const = 0;
};

// The bytes of the file at `path`, or nullopt when there is no such file.
// Every other failure to read it (EACCES, EIO, ELOOP, a directory) is raised:
// a store that took it for "absent" would start empty and overwrite the real
// file at its next change, which an existence test first cannot rule out.
std::optional<Bytes> readFileIfPresent(const FileManager& fileManager,
                                       const std::filesystem::path& path);

// std::filesystem and POSIX.
class LocalFileManager : public FileManager {
 public:
  bool fileExists(const Path& path) const override;
  bool isReadableFile(const Path& path) const override;
  bool isDirectory(const Path& path) const override;
  std::optional<Attributes> attributes(const Path& path) const override;
  void createDirectories(const Path& path) override;
  Bytes readFile(const Path& path) const override;
  void writeAtomically(const Path& path, ByteView data,
                       std::filesystem::perms permissions = std::filesystem::perms(0644)) override;
  void moveItem(const Path& from, const Path& to) override;
  void removeItem(const Path& path) override;
  void setPermissions(const Path& path, std::filesystem::perms permissions) override;
  Path resolvingSymlinks(const Path& path) const override;
  std::int64_t availableCapacity(const Path& path) const override;
};

}  // namespace vesk
