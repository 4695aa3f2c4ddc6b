#include <VeskHost/Command.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/SharedContainer.hpp>

namespace vesk::host {

std::filesystem::path HostOptions::resolvedStateDirectory() const {
  if (stateDirectory) return *stateDirectory;
  // As the framework's application configuration does: the state lives at the
  // root of the directory shared with the file-manager plug-in.
  return SharedContainer::resolved(SharedContainer::appGroupIdentifier, LocalFileManager()).root;
}

}  // namespace vesk::host
