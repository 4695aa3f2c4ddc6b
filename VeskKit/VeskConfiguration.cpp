/*
 * Fills in the settings a host starts with: state and download locations, device label, owner name
 * and the transport factory. The constructor replaces absent values by asking the system, through
 * the machine-info file, the host name, the password entry and GLib's user directories. Those
 * lookups end in a fallback or an empty string rather than an error, so a poorly configured
 * machine still gets a configuration.
 */
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <VeskKit/FileManager.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/VeskConfiguration.hpp>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace vesk {

namespace fs = std::filesystem;

namespace {

std::string hostName() {
  // The array is zeroed and gethostname is told it is one byte shorter, so the name stays
  // terminated even if it is cut off.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The value of KEY=VALUE, unquoted as the shell would.
std::optional<std::string> shellValue(std::string_view line, std::string_view key) {
  // The length test comes first so that line[key.size()] exists. Requiring '=' there keeps a
  // longer key with the same beginning from matching.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
    return std::nullopt;
  }
  std::string quoted(line.substr(key.size() + 1));
  // Returns null for bad quoting such as an unclosed quote, and such a line then counts as having
  // no value. The result is GLib's allocation, so it is copied before g_free.
  gchar* unquoted = g_shell_unquote(quoted.c_str(), nullptr);
  if (!unquoted) return std::nullopt;
  std::string value(unquoted);
  g_free(unquoted);
  return value;
}

}  // namespace

// Inside the initializers the shared names mean the parameters, not the members. An optional
// holding an empty string is still set, so it is kept and no lookup runs.
VeskConfiguration::VeskConfiguration(fs::path stateDirectory,
                                     std::optional<fs::path> destinationDirectory,
                                     std::optional<std::string> label,
                                     std::optional<std::string> owner, ReceivePolicy policy,
                                     TransportFactory makeTransport, ControlPlaneLiveness liveness)
    : stateDirectory(std::move(stateDirectory)),
      destinationDirectory(destinationDirectory ? std::move(*destinationDirectory)
                                                : defaultDestination()),
      label(label ? std::move(*label) : computerName()),
      owner(owner ? std::move(*owner) : accountGivenName()),
      policy(policy),
      makeTransport(std::move(makeTransport)),
      liveness(liveness) {}

VeskConfiguration VeskConfiguration::app(std::optional<std::string> label,
                                         std::optional<std::string> owner) {
  auto container =
      SharedContainer::resolved(SharedContainer::appGroupIdentifier, LocalFileManager());
  return VeskConfiguration(
      container.root, defaultDestination(), std::move(label), std::move(owner),
      ReceivePolicy::standard(),
      [](std::shared_ptr<IrohNode> node) -> std::shared_ptr<TransferTransport> {
        // The lambda captures nothing, so copies of the factory share no state; the transport
        // takes over the node pointer it is given.
        return std::make_shared<StreamTransport>(std::move(node), FilenameSanitizer());
      },
      ControlPlaneLiveness::standard);
}

fs::path VeskConfiguration::defaultDestination() {
  // GLib reads user-dirs.dirs (in $XDG_CONFIG_HOME or ~/.config) the way the
  // desktop does; it has no answer when the file names no download directory.
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    return fs::path(downloads) / "Vesk";
  }
  return fs::path(g_get_home_dir()) / "Downloads" / "Vesk";
}

std::string VeskConfiguration::givenName(std::string_view fullName) {
  auto start = fullName.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::string(fullName);
  auto end = fullName.find(' ', start);
  // For "  one two", start is 2 and end is 5, so three characters, "one", are taken. With no later
  // space, npos as the length takes the rest.
  return std::string(fullName.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string VeskConfiguration::accountGivenName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fixed fallback size.
  std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is reported as success with found left null, so both are checked. The strings
  // in entry point into buffer, which must outlive their use.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_gecos) {
    return {};
  }
  // The full name is the first comma-separated field of the GECOS entry.
  std::string_view gecos(found->pw_gecos);
  // Without a comma find gives npos, and substr then keeps the whole field.
  return givenName(gecos.substr(0, gecos.find(',')));
}

std::string VeskConfiguration::computerName(const fs::path& machineInfo) {
  std::ifstream file(machineInfo);
  for (std::string line; std::getline(file, line);) {
    // Lines that are malformed, empty or for another key are passed over, so a later usable one
    // still counts. A file that cannot be opened yields no lines and leads to hostName().
    if (auto pretty = shellValue(line, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) {
      return *pretty;
    }
  }
  return hostName();
}

}  // namespace vesk
