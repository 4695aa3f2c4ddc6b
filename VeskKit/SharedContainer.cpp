#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <VeskKit/Logger.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#ifndef VESK_APP_GROUP_IDENTIFIER
#define VESK_APP_GROUP_IDENTIFIER "dev.vesk.shared"
#endif

namespace vesk {

namespace fs = std::filesystem;

const std::string_view SharedContainer::appGroupIdentifier = VESK_APP_GROUP_IDENTIFIER;

namespace {

// An environment variable that names an absolute path; relative values are
// ignored, as the XDG base directory rules ask.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> accountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? std::size_t(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  fs::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

// A directory in a place every account can write to, made ours alone: new
// with mode 700, or an existing real directory (not a link to one) of this
// user that nobody else may enter. Another account could otherwise have made
// it first and planted a key or contacts in it, or be reading what we write.
void claimPrivateDirectory(const fs::path& path) {
  auto refuse = [&](const char* why, std::errc code) {
    throw fs::filesystem_error(std::string("refusing the fallback directory: ") + why, path,
                               std::make_error_code(code));
  };
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken the owner's own bits.
    if (::chmod(path.c_str(), 0700) != 0) {
      throw fs::filesystem_error("chmod", path, std::error_code(errno, std::generic_category()));
    }
    return;
  }
  if (errno != EEXIST) {
    throw fs::filesystem_error("mkdir", path, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(st.st_mode)) refuse("not a directory", std::errc::not_a_directory);
  if (st.st_uid != ::getuid()) refuse("owned by another user", std::errc::permission_denied);
  if ((st.st_mode & 077) != 0) {
    refuse("open to other users", std::errc::permission_denied);
  }
}

}  // namespace

SystemDirectories SystemDirectories::current() {
  auto dataHome = absoluteFromEnvironment("XDG_DATA_HOME");
  if (!dataHome) {
    auto home = absoluteFromEnvironment("HOME");
    if (!home) home = accountHome();
    if (home) dataHome = *home / ".local" / "share";
  }
  SystemDirectories directories;
  directories.groupContainers = dataHome;
  if (dataHome) directories.applicationSupport.push_back(*dataHome);
  return directories;
}

SharedContainer SharedContainer::resolved(std::string_view groupIdentifier,
                                          const FileManager& fileManager) {
  return resolved(groupIdentifier, fileManager, SystemDirectories::current());
}

SharedContainer SharedContainer::resolved(std::string_view groupIdentifier,
                                          const FileManager& /*fileManager*/,
                                          const SystemDirectories& directories) {
  if (directories.groupContainers) {
    return SharedContainer(*directories.groupContainers / std::string(groupIdentifier));
  }
  Logger::shared().log(LogLevel::error,
                       "App Group %{public}s unavailable; using development fallback",
                       groupIdentifier);
  if (!directories.applicationSupport.empty()) {
    return SharedContainer(directories.applicationSupport.front() / "Vesk");
  }
  // With no home directory there is no Application Support either. The
  // user's runtime directory is private to the user; a shared temporary
  // directory is not, so there the name carries the user id, and the
  // directory is made (or accepted) only as one that no other account can
  // have prepared or can look into.
  if (auto runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR")) {
    return SharedContainer(*runtime / "Vesk");
  }
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  SharedContainer container(temp / ("Vesk-" + std::to_string(::getuid())));
  claimPrivateDirectory(container.root);
  return container;
}

void SharedContainer::createDirectories(FileManager& fileManager) const {
  fileManager.createDirectories(root);
  fileManager.createDirectories(sendRequestsDirectory());
}

}  // namespace vesk
