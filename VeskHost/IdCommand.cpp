#include <pwd.h>
#include <unistd.h>

#include <VeskHost/IdCommand.hpp>
#include <VeskHost/TerminalQr.hpp>
#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/PairingCode.hpp>
#include <cstdio>
#include <iostream>
#include <vector>

namespace vesk::host {

void IdCommand::addOptions(CLI::App& command) {
  command.add_flag("--no-qr", noQr_, "Print the pairing link without its QR code");
  command.add_option("--owner", owner_,
                     "Name shown to the device that redeems the link (default: your given name)");
}

int IdCommand::run(const HostOptions& options) {
  auto stateDirectory = options.resolvedStateDirectory();
  IdentityManager manager(std::make_shared<FileIdentityStore>(stateDirectory));
  auto identity = manager.loadOrCreate();

  PairingCode code(1, identity.nodeId(), PairingCode::generateSecret(),
                   owner_ ? *owner_ : accountGivenName());
  auto link = code.url();

  std::cout << "node id:      " << identity.nodeId() << "\n"
            << "pairing link: " << link << "\n";
  if (!noQr_) {
    auto colors = ::isatty(STDOUT_FILENO) ? QrColors::forcedBlackOnWhite : QrColors::terminal;
    std::cout << "\n" << terminalQr(link, colors);
  }
  std::cout << std::flush;
  return 0;
}

std::string givenName(std::string_view fullName) {
  auto start = fullName.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::string(fullName);
  auto end = fullName.find(' ', start);
  return std::string(fullName.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string accountGivenName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_gecos) {
    return {};
  }
  // The full name is the first comma-separated field of the GECOS entry.
  std::string_view gecos(found->pw_gecos);
  return givenName(gecos.substr(0, gecos.find(',')));
}

}  // namespace vesk::host
