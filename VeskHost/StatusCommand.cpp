/*
 * Asks the daemon for its status in one request and prints the reply, either as indented JSON or
 * as an aligned table for people. The table reads required keys with at(), which throws when one
 * is missing, while addressesByKind is optional and skipped when absent.
 */
#include <VeskHost/StatusCommand.hpp>
#include <iostream>

namespace vesk::host {

void StatusCommand::addOptions(CLI::App& command) {
  command.add_flag("--json", json_, "Print the status as one JSON object");
}

int StatusCommand::run(const HostOptions& options) {
  auto status = client(options).request({{"op", "status"}});
  if (json_) {
    std::cout << status.dump(2) << std::endl;
    return 0;
  }
  // Looked up before the first line is printed, so a reply without it fails with no half-written
  // table.
  const auto& transfers = status.at("transfers");
  std::cout << "node id:      " << status.at("nodeId").get<std::string>() << "\n"
            << "device:       " << status.at("label").get<std::string>() << " ("
            << status.at("owner").get<std::string>() << ")\n"
            << "version:      " << status.at("version").get<std::string>() << "\n"
            << "addresses:   ";
  // The label above is 13 characters wide and each address brings its own leading space, so the
  // first one starts in column 14 like the other values.
  for (const auto& address : status.at("addresses")) std::cout << " " << address.get<std::string>();
  std::cout << "\n";
  // Beyond the interfaces' own: what the router maps, what STUN servers see,
  // the relay allocations; each with the server it came through.
  if (auto byKind = status.find("addressesByKind"); byKind != status.end()) {
    for (const char* kind : {"mapped", "reflexive", "relay"}) {
      auto list = byKind->find(kind);
      if (list == byKind->end() || list->empty()) continue;
      std::string label = std::string(kind) + ":";
      // Pads to 14 columns: "mapped:" has 7 characters and gets 7 spaces, "reflexive:" has 10 and
      // gets 4. The subtraction is unsigned, so a kind may have at most 13 characters.
      std::cout << label << std::string(14 - label.size(), ' ');
      bool first = true;
      for (const auto& address : *list) {
        std::cout << (first ? "" : "  ") << address.at("address").get<std::string>();
        // `via` must be present, but may be something other than a string, such as null; then no
        // server is shown.
        if (address.at("via").is_string()) {
          std::cout << " (via " << address.at("via").get<std::string>() << ")";
        }
        first = false;
      }
      std::cout << "\n";
    }
  }
  std::cout << "state:        " << status.at("stateDirectory").get<std::string>() << "\n"
            << "received to:  " << status.at("destinationDirectory").get<std::string>() << "\n"
            << "contacts:     " << status.at("contacts") << " (" << status.at("online")
            << " online)\n"
            << "transfers:    " << transfers.at("active") << " active, " << transfers.at("queued")
            << " queued, " << transfers.at("awaitingAnswer") << " waiting for an answer"
            << std::endl;
  return 0;
}

}  // namespace vesk::host
