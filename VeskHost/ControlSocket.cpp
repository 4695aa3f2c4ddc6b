/*
 * Derives from a state directory where the daemon's socket and lock lie, readies the directory
 * that holds them and tells which user is at the other end of a connection. The location is
 * computed afresh by each process, so a command finds its daemon only if both see the same state
 * directory and the same XDG_RUNTIME_DIR. prepareDirectory() has to run before the lock is opened
 * or the socket bound.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <VeskHost/ControlSocket.hpp>
#include <VeskKit/Sha256.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::host {

namespace fs = std::filesystem;

namespace {

// One byte is kept for the null that ends the path in sun_path.
constexpr std::size_t maxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

std::optional<fs::path> runtimeDirectory() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (!value || !*value) return std::nullopt;
  fs::path dir(value);
  std::error_code error;
  if (!dir.is_absolute() || !fs::is_directory(dir, error)) return std::nullopt;
  return dir;
}

}  // namespace

ControlSocket ControlSocket::forStateDirectory(const fs::path& stateDirectory) {
  // Relative paths and symbolic links are resolved first, so that two spellings of one directory
  // give the same hash.
  auto absolute = fs::weakly_canonical(fs::absolute(stateDirectory));
  ControlSocket result;
  if (auto runtime = runtimeDirectory()) {
    auto text = absolute.string();
    auto hash =
        Sha256::digest(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    // Eight hash bytes give 16 hex digits, a fixed length however long the state path is; a byte
    // 0xa7 becomes "a7".
    for (int i = 0; i < 8; ++i) {
      name += hex[hash[i] >> 4];
      name += hex[hash[i] & 15];
    }
    auto dir = *runtime / "vesk";
    result.socket = dir / (name + ".sock");
    result.lock = dir / (name + ".lock");
    result.privateDirectory = true;
  } else {
    result.socket = absolute / "vesk.sock";
    result.lock = absolute / "vesk.lock";
  }
  if (result.socket.string().size() > maxSocketPath) {
    throw std::runtime_error("the control socket's path " + result.socket.string() +
                             " is longer than a Unix socket allows; use a shorter state "
                             "directory or set XDG_RUNTIME_DIR");
  }
  return result;
}

void ControlSocket::prepareDirectory() const {
  auto dir = socket.parent_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // The state directory itself may be missing on a first run.
    std::error_code error;
    fs::create_directories(dir.parent_path(), error);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
    }
  }
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
  // test below, even one that points to a directory of this user.
  if (::lstat(dir.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + dir.string());
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw std::runtime_error(dir.string() + " is not a directory of this user");
  }
  // The mask 077 picks the bits of group and others: 0755 leaves 055 and gets the chmod, 0700
  // leaves 0 and does not.
  if (privateDirectory && (info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot restrict " + dir.string());
  }
}

uid_t peerUid(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
  }
  return credentials.uid;
}

}  // namespace vesk::host
