/*
 * Prints the node id and a new pairing link without asking a running daemon: it opens the identity
 * store in the state directory itself.
 */
#include <unistd.h>

#include <VeskHost/IdCommand.hpp>
#include <VeskHost/TerminalQr.hpp>
#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/VeskConfiguration.hpp>
#include <cstdio>
#include <iostream>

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

  // The secret is generated on every run, so two runs print different links for the same node id.
  PairingCode code(1, identity.nodeId(), PairingCode::generateSecret(),
                   owner_ ? *owner_ : VeskConfiguration::accountGivenName());
  // The text output and the QR code share this one string, so both carry the same secret.
  auto link = code.url();

  std::cout << "node id:      " << identity.nodeId() << "\n"
            << "pairing link: " << link << "\n";
  if (!noQr_) {
    // The fixed black-on-white colours are used only when stdout is a terminal, not when it goes
    // to a file or pipe.
    auto colors = ::isatty(STDOUT_FILENO) ? QrColors::forcedBlackOnWhite : QrColors::terminal;
    std::cout << "\n" << terminalQr(link, colors);
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vesk::host
