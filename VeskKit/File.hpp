#pragma once

// File access for the transport's data plane: the sender reads through it,
// and the receive ring writes through the descriptor the transport opened.

#include <sys/uio.h>
#include <unistd.h>

#include <VeskKit/Bytes.hpp>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

namespace vesk::detail {

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path, int error);

// One open file descriptor; closed, with errors ignored, when dropped. Reads
// and writes name their offset, so a failed write can be retried in place.
class File {
 public:
  static File open(const std::filesystem::path& path, int flags);

  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  File& operator=(File&&) = delete;
  ~File() { closeQuietly(); }

  // At most out.size() bytes from `offset`; 0 at the end of the file.
  std::size_t readAt(std::span<std::uint8_t> out, std::int64_t offset) const {
    for (;;) {
      auto n = ::pread(fd_, out.data(), out.size(), off_t(offset));
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) throwErrno("read", path_, errno);
    }
  }

  void writeAt(ByteView bytes, std::int64_t offset) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(offset) + off_t(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("write", path_, errno);
      }
      done += std::size_t(n);
    }
  }

  // Every byte of both pieces, in order, from `offset`: one write for a run
  // that wraps around the end of a ring buffer.
  void writeAt(ByteView first, ByteView second, std::int64_t offset) const {
    while (!first.empty() || !second.empty()) {
      iovec pieces[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                         {const_cast<std::uint8_t*>(second.data()), second.size()}};
      auto n = ::pwritev(fd_, pieces, 2, off_t(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("write", path_, errno);
      }
      auto done = std::size_t(n);
      offset += std::int64_t(done);
      auto fromFirst = std::min(done, first.size());
      first = first.subspan(fromFirst);
      second = second.subspan(done - fromFirst);
    }
  }

  void truncate(std::int64_t length) const;
  std::int64_t seekToEnd() const;
  void seek(std::int64_t offset) const;
  void adviseSequential() const;
  void synchronize() const;
  void close();
  void closeQuietly() noexcept;

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::filesystem::path path_;
};

}  // namespace vesk::detail
