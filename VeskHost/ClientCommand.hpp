#pragma once

#include <VeskHost/Command.hpp>
#include <VeskHost/ControlClient.hpp>
#include <VeskHost/ControlProtocol.hpp>
#include <VeskHost/ProgressView.hpp>
#include <map>
#include <set>
#include <string>

namespace vesk::host {

// A command that asks the running daemon. Exits 2 when no daemon answers
// (DaemonUnavailable), 1 when the daemon refuses (RequestFailed); main()
// turns both into one line on stderr.
class ClientCommand : public Command {
 protected:
  static ControlClient client(const HostOptions& options) {
    return ControlClient(options.resolvedStateDirectory());
  }
  // Node id to contact name, for showing transfers.
  static std::map<std::string, std::string> contactNames(const ControlClient& client);
  static bool stdoutIsTerminal();
  // Follows the transfers `ids` until each has ended, showing every change
  // in `view` when there is one; returns their last records as the daemon
  // sent them.
  static std::map<std::string, nlohmann::json> follow(const ControlClient& client,
                                                      const std::set<std::string>& ids,
                                                      ProgressView* view);
};

}  // namespace vesk::host
