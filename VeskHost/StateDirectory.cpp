/*
 * Picks the default place for the host's state in two steps. UserDirectories::current() gathers
 * candidates from the environment and the user database, and defaultStateDirectory() takes the
 * first usable one. The second step works from its arguments alone, so the choice can be tried
 * with made-up directories.
 */
#include <pwd.h>
#include <unistd.h>

#include <VeskHost/StateDirectory.hpp>
#include <VeskKit/Logger.hpp>
#include <cstdlib>
#include <vector>

namespace vesk::host {

namespace fs = std::filesystem;

std::string_view appGroupIdentifier() { return VESK_APP_GROUP_IDENTIFIER; }

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool usable(const std::optional<std::string>& dir) {
  return dir && !dir->empty() && fs::path(*dir).is_absolute();
}

}  // namespace

UserDirectories UserDirectories::current() {
  UserDirectories dirs{variable("XDG_DATA_HOME"), variable("HOME"), std::nullopt};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero result with a null `found` means the uid has no entry, so both are tested; on failure
  // accountHome stays empty.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    // Copied into a string here, because pw_dir points into `buffer`, which ends with this call.
    dirs.accountHome = found->pw_dir;
  }
  return dirs;
}

fs::path defaultStateDirectory(const UserDirectories& dirs, std::string_view groupIdentifier,
                               const fs::path& workingDirectory) {
  const auto group = fs::path(std::string(groupIdentifier));
  if (usable(dirs.xdgDataHome)) return fs::path(*dirs.xdgDataHome) / group;
  // With no usable XDG_DATA_HOME, HOME=/home/u gives /home/u/.local/share/<group>.
  for (const auto& home : {dirs.home, dirs.accountHome}) {
    if (usable(home)) return fs::path(*home) / ".local" / "share" / group;
  }
  Logger::shared().log(LogLevel::error,
                       "App Group %{public}s unavailable; using development fallback",
                       groupIdentifier);
  return workingDirectory / "Vesk";
}

}  // namespace vesk::host
