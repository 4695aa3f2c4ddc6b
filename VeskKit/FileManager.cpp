/*
 * Carries out local file work through POSIX calls and std::filesystem, keeping no state between
 * calls. The query methods turn a failed lookup into false or an empty result, while reading,
 * writing and moving raise the operating-system error through throwErrno. A write goes to a
 * temporary sibling that is flushed and then renamed over the target, with writeFully and
 * syncDirectory as its steps.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <VeskKit/FileManager.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so nothing that may change it can run between the failing
// call and this one. Callers that must close a descriptor first save errno and put it back.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void writeFully(int fd, ByteView data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than asked: if 60 of 100 are taken, the next call starts at
    // offset 60 with 40 left.
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write", path);
    }
    done += std::size_t(n);
  }
}

void syncDirectory(const fs::path& dir) {
  // The parent of a bare name such as "a.txt" is empty and stands for the current directory;
  // open() on an empty string would fail.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno("open directory", dir);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename has happened.
  if (rc != 0 && saved != EINVAL && saved != EROFS) {
    errno = saved;
    throwErrno("fsync directory", dir);
  }
}

}  // namespace

bool LocalFileManager::fileExists(const Path& path) const {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool LocalFileManager::isReadableFile(const Path& path) const {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

bool LocalFileManager::isDirectory(const Path& path) const {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<FileManager::Attributes> LocalFileManager::attributes(const Path& path) const {
  struct stat st {};
  // lstat describes the link itself, so a dangling link still yields attributes.
  // FilenameSanitizer::destinationURL relies on this to treat such a name as taken.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  Attributes a;
  a.size = std::int64_t(st.st_size);
  a.isDirectory = S_ISDIR(st.st_mode);
  a.isSymlink = S_ISLNK(st.st_mode);
  a.permissions = fs::perms(st.st_mode & 07777);
  std::error_code ec;
  a.modified = fs::last_write_time(path, ec);
  return a;
}

void LocalFileManager::createDirectories(const Path& path) { fs::create_directories(path); }

std::optional<Bytes> readFileIfPresent(const FileManager& fileManager, const fs::path& path) {
  try {
    return fileManager.readFile(path);
  } catch (const std::system_error& error) {
    // The comparison works because throwErrno builds its code in the generic category, and
    // filesystem_error is a system_error, so the catch above receives it.
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

Bytes LocalFileManager::readFile(const Path& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("open", path);
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    // The file is read until end of file rather than up to a size asked for beforehand. A
    // directory opens without error but fails here with EISDIR.
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("read", path);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

void LocalFileManager::writeAtomically(const Path& path, ByteView data, fs::perms permissions) {
  auto dir = path.parent_path();
  // Built by append: g++ 12 at -O3 misreports operator+ chains (-Wrestrict).
  std::string name = ".";
  // For "a.txt" this gives ".a.txt.<random hex>.tmp", in the target's own directory so that the
  // rename stays on one file system.
  name.append(path.filename().string()).append(".").append(toHex(secureRandomBytes(6)));
  name.append(".tmp");
  auto temp = dir / name;
  // O_EXCL makes the call fail if the name exists, even as a link, so the write never lands in
  // somebody else's file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(permissions));
  if (fd < 0) throwErrno("create", temp);
  try {
    // The umask may have narrowed the mode; the caller's choice wins.
    if (::fchmod(fd, mode_t(permissions)) != 0) throwErrno("chmod", temp);
    writeFully(fd, data, temp);
    if (::fsync(fd) != 0) throwErrno("fsync", temp);
    if (::close(fd) != 0) {
      // A descriptor must not be closed twice, even after a failed close: its number may by then
      // belong to another thread's file.
      fd = -1;
      throwErrno("close", temp);
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) throwErrno("rename", path);
  } catch (...) {
    // The exception already carries its error code, so these cleanup calls cannot disturb what the
    // caller sees.
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // The new content is already in place here; an error from this step means only that the rename
  // may not survive a crash.
  syncDirectory(dir);
}

void LocalFileManager::moveItem(const Path& from, const Path& to) {
  // Link-then-unlink never replaces an existing target, unlike rename().
  if (::link(from.c_str(), to.c_str()) == 0) {
    // If this fails, the item stays reachable under both names.
    if (::unlink(from.c_str()) != 0) throwErrno("unlink", from);
    return;
  }
  if (errno == EEXIST) throwErrno("move", to);
  // Reached when linking is not possible, as for a directory; the flag keeps the rule that an
  // existing target is not replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throwErrno("rename", to);
  }
}

void LocalFileManager::removeItem(const Path& path) { fs::remove_all(path); }

void LocalFileManager::setPermissions(const Path& path, fs::perms permissions) {
  fs::permissions(path, permissions, fs::perm_options::replace);
}

FileManager::Path LocalFileManager::resolvingSymlinks(const Path& path) const {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  // On failure the path is only tidied as text: "a/../b" becomes "b" without looking at the disk.
  return ec ? path.lexically_normal() : resolved;
}

std::int64_t LocalFileManager::availableCapacity(const Path& path) const {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) throwErrno("statvfs", path);
  // Two 64-bit factors always fit in 128 bits, so the product is exact before it is capped.
  unsigned __int128 bytes = (unsigned __int128)st.f_bavail * st.f_frsize;
  constexpr auto cap = (unsigned __int128)std::numeric_limits<std::int64_t>::max();
  return std::int64_t(bytes > cap ? cap : bytes);
}

}  // namespace vesk
