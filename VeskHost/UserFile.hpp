#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::host {

// A configuration file or flag the daemon cannot use. The message names the
// file (or flag) and the key, and says what is wrong.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A small text file the daemon reads its settings or a secret from, with
// what its permissions allow others.
struct UserFile {
  std::string text;
  unsigned mode = 0;            // permission bits, e.g. 0600
  bool othersMayWrite = false;  // group or other may write it
  bool othersMayRead = false;   // group or other may read it

  // Reads `path` (following links; the file reached is the one checked).
  // Absent: nullopt. Throws ConfigError when it is no regular file, cannot
  // be read, is larger than `maxBytes`, or belongs to another user than the
  // one running (root's files are allowed: an administrator may provide
  // them).
  static std::optional<UserFile> read(const std::filesystem::path& path,
                                      std::size_t maxBytes = 64 * 1024);

  // "0644"
  std::string modeText() const;
};

}  // namespace vesk::host
