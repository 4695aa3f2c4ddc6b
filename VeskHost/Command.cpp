#include <VeskHost/Command.hpp>
#include <VeskHost/StateDirectory.hpp>

namespace vesk::host {

std::filesystem::path HostOptions::resolvedStateDirectory() const {
  if (stateDirectory) return *stateDirectory;
  return defaultStateDirectory(UserDirectories::current(), appGroupIdentifier(),
                               std::filesystem::current_path());
}

}  // namespace vesk::host
