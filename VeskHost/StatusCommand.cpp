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
  const auto& transfers = status.at("transfers");
  std::cout << "node id:      " << status.at("nodeId").get<std::string>() << "\n"
            << "device:       " << status.at("label").get<std::string>() << " ("
            << status.at("owner").get<std::string>() << ")\n"
            << "version:      " << status.at("version").get<std::string>() << "\n"
            << "addresses:   ";
  for (const auto& address : status.at("addresses")) std::cout << " " << address.get<std::string>();
  std::cout << "\n"
            << "state:        " << status.at("stateDirectory").get<std::string>() << "\n"
            << "received to:  " << status.at("destinationDirectory").get<std::string>() << "\n"
            << "contacts:     " << status.at("contacts") << " (" << status.at("online")
            << " online)\n"
            << "transfers:    " << transfers.at("active") << " active, " << transfers.at("queued")
            << " queued, " << transfers.at("awaitingAnswer") << " waiting for an answer"
            << std::endl;
  return 0;
}

}  // namespace vesk::host
