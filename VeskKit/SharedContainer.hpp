#pragma once

#include <VeskKit/FileManager.hpp>
#include <VeskKit/Uuid.hpp>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

// The directories that the system provides for locating the shared
// container. On Linux both come from the XDG base directories.
struct SystemDirectories {
  // The directory holding application-group containers ($XDG_DATA_HOME,
  // else ~/.local/share); absent when no home directory can be found.
  std::optional<std::filesystem::path> groupContainers;
  // The user's Application Support directories, the first one preferred.
  std::vector<std::filesystem::path> applicationSupport;

  // From the environment ($XDG_DATA_HOME when absolute, $HOME when
  // absolute, else the account's home directory).
  static SystemDirectories current();
};

// The directory shared by the host application and the Finder plug-in:
// "contacts.json" (written by the contact store when the state directory is
// the container, read by the plug-in) and "send-requests" (written by the
// plug-in, read by the host application).
struct SharedContainer {
  // The identifier both processes share; a build setting.
  static const std::string_view appGroupIdentifier;

  std::filesystem::path root;

  explicit SharedContainer(std::filesystem::path root) : root(std::move(root)) {}

  std::filesystem::path contactsFile() const { return root / "contacts.json"; }
  std::filesystem::path sendRequestsDirectory() const { return root / "send-requests"; }
  // "send-requests/<upper-case UUID>.json".
  std::filesystem::path sendRequestFile(const Uuid& id) const {
    return sendRequestsDirectory() / (id.toString() + ".json");
  }

  // The group's container; when the system provides none, logs "App Group
  // <id> unavailable; using development fallback" at error level and uses
  // "Vesk" inside the first Application Support directory. Creates nothing
  // and never fails, but for the last resort without any home: "Vesk-<uid>"
  // in the temporary directory, which it creates with mode 700, and refuses
  // with a filesystem_error when it exists as anything but a real directory
  // of this user closed to everyone else.
  static SharedContainer resolved(std::string_view groupIdentifier, const FileManager& fileManager);
  static SharedContainer resolved(std::string_view groupIdentifier, const FileManager& fileManager,
                                  const SystemDirectories& directories);

  // Creates `root` and "send-requests" with missing parents; raises the first
  // operating-system error.
  void createDirectories(FileManager& fileManager) const;

  bool operator==(const SharedContainer&) const = default;
};

}  // namespace vesk
