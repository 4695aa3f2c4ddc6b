#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {

// The application-group identifier shared by the host and the file-manager
// plug-in; a build setting.
std::string_view appGroupIdentifier();

// The parts of the process environment that locate per-user data.
struct UserDirectories {
  std::optional<std::string> xdgDataHome;  // $XDG_DATA_HOME
  std::optional<std::string> home;         // $HOME
  std::optional<std::string> accountHome;  // the account's home in the user database

  static UserDirectories current();
};

// Where the host keeps its state by default: the application-group container
// ($XDG_DATA_HOME/<group>, else <home>/.local/share/<group>), or, when no data
// directory can be found, the development fallback "Vesk" in the working
// directory, with an error logged. Relative values of the variables are
// ignored, as the XDG base-directory rules require. Creates nothing.
std::filesystem::path defaultStateDirectory(const UserDirectories& dirs,
                                            std::string_view groupIdentifier,
                                            const std::filesystem::path& workingDirectory);

}  // namespace vesk::host
