/*
 * Reads a settings file whole, after checking type, owner and size on the open descriptor. Only a
 * missing file is a normal result; other failures throw ConfigError with the path. Permissions are
 * recorded, not judged, so the caller decides what to do about a file that others may read or
 * write.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <VeskHost/UserFile.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vesk::host {

namespace {

// Closes the file on every way out of read(), including the throws.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<UserFile> UserFile::read(const std::filesystem::path& path, std::size_t maxBytes) {
  const std::string name = path.string();
  // Opened first and checked through the descriptor, so the file checked is
  // the file read.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    // A link whose target is missing also ends here and counts as absent.
    if (errno == ENOENT) return std::nullopt;
    throw ConfigError(name + ": cannot be read: " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    throw ConfigError(name + ": cannot be read: " + std::strerror(errno));
  }
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so it is refused here
  // instead of hanging the daemon.
  if (!S_ISREG(info.st_mode)) throw ConfigError(name + ": not a regular file");
  if (info.st_uid != ::getuid() && info.st_uid != 0) {
    throw ConfigError(name + ": belongs to another user (uid " + std::to_string(info.st_uid) +
                      "); the daemon only takes settings from its own user's files");
  }
  if (static_cast<std::size_t>(info.st_size) > maxBytes) {
    throw ConfigError(name + ": larger than " + std::to_string(maxBytes) + " bytes");
  }

  UserFile out;
  // Drops the file-type bits: 0100644 becomes 0644.
  out.mode = static_cast<unsigned>(info.st_mode) & 07777u;
  out.othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  out.othersMayRead = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  char buffer[4096];
  for (;;) {
    auto n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ConfigError(name + ": cannot be read: " + std::strerror(errno));
    if (n == 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
    // Counted again while reading, since the file may grow after fstat; exactly maxBytes is still
    // accepted.
    if (out.text.size() > maxBytes) {
      throw ConfigError(name + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  return out;
}

std::string UserFile::modeText() const {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace vesk::host
