#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vesk::host {

// Where the daemon of a state directory listens, so that every command given
// the same state directory finds the same daemon: "vesk/<hash>.sock" in
// $XDG_RUNTIME_DIR, named by a hash of the state directory's absolute path
// (a socket path must fit in 107 bytes), else "vesk.sock" in the state
// directory itself.
struct ControlSocket {
  std::filesystem::path socket;
  // Held locked by the running daemon; a second daemon for the same state
  // directory finds it taken.
  std::filesystem::path lock;
  // True for the runtime directory's "vesk", which is ours alone and kept
  // owner-only; the state directory may be readable by others, which is fine
  // since the socket itself is owner-only.
  bool privateDirectory = false;

  static ControlSocket forStateDirectory(const std::filesystem::path& stateDirectory);

  // Creates the socket's directory owner-only, or checks that an existing one
  // belongs to this user and lets nobody else in. Throws std::runtime_error.
  void prepareDirectory() const;
};

// The user id of the process at the other end of a connected Unix socket;
// throws std::system_error.
uid_t peerUid(int socketFd);

}  // namespace vesk::host
