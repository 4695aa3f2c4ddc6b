/*
 * Checks a pairing link locally, passes it with any given addresses to the daemon, and prints the
 * contact that comes back, either as JSON or as one line.
 */
#include <VeskHost/Formatting.hpp>
#include <VeskHost/PairCommand.hpp>
#include <VeskKit/PairingCode.hpp>
#include <iostream>
#include <stdexcept>

namespace vesk::host {

void PairCommand::addOptions(CLI::App& command) {
  command.add_option("link", link_, "The vesk://pair link the other device shows")->required();
  command.add_option("--addr", addresses_,
                     "An address where the other device listens (HOST:PORT); may be repeated. "
                     "Without one, the device is found on the local network");
  command.add_flag("--json", json_, "Print the new contact as JSON");
}

int PairCommand::run(const HostOptions& options) {
  // A mistyped link is the user's to fix whether or not a daemon runs.
  try {
    (void)PairingCode::fromUrl(link_);
  } catch (const std::exception&) {
    // Replaces the parser's own error with one message that quotes the link as typed.
    throw std::runtime_error("not a pairing link: " + link_);
  }
  // The link goes out as text, since the parsed form above served only as a check. Without --addr
  // the address list is empty.
  nlohmann::json request = {{"op", "pair"}, {"link", link_}, {"addresses", addresses_}};
  auto contact = client(options).request(request);
  if (json_) {
    std::cout << contact.dump(2) << std::endl;
    return 0;
  }
  std::cout << "paired with " << contact.at("name").get<std::string>() << " ("
            << shortNodeId(contact.at("nodeId").get<std::string>()) << ")" << std::endl;
  return 0;
}

}  // namespace vesk::host
