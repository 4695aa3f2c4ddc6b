/*
 * Wraps descriptor calls so that a failure raises filesystem_error with the path and errno; the
 * sequential hint and the quiet close ignore theirs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <VeskKit/File.hpp>
#include <cerrno>
#include <system_error>

namespace vesk::detail {

namespace fs = std::filesystem;

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

File File::open(const fs::path& path, int flags) {
  // Programs started by exec do not inherit the descriptor. The mode matters only when the flags
  // create a file, and the umask reduces it: 022 gives 0644.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno("open", path, errno);
  return File(fd, path);
}

void File::truncate(std::int64_t length) const {
  if (::ftruncate(fd_, off_t(length)) != 0) throwErrno("truncate", path_, errno);
}

std::int64_t File::seekToEnd() const {
  auto position = ::lseek(fd_, 0, SEEK_END);
  if (position < 0) throwErrno("seek", path_, errno);
  return std::int64_t(position);
}

void File::seek(std::int64_t offset) const {
  if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) throwErrno("seek", path_, errno);
}

void File::adviseSequential() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

void File::synchronize() const {
  if (::fsync(fd_) != 0) throwErrno("fsync", path_, errno);
}

void File::close() {
  // Given up before closing, so after a failed close the destructor does not close the same number
  // again, which may by then belong to another file.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throwErrno("close", path_, errno);
}

void File::closeQuietly() noexcept {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0) ::close(fd);
}

}  // namespace vesk::detail
