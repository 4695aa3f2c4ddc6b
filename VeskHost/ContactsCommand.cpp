/*
 * Asks the daemon for its contacts and prints them either as the JSON it returned or as a table
 * whose name column is measured in a first pass; a failed request throws out of run() before
 * anything is printed.
 */
#include <VeskHost/ContactsCommand.hpp>
#include <VeskHost/Formatting.hpp>
#include <algorithm>
#include <iomanip>
#include <iostream>

namespace vesk::host {

void ContactsCommand::addOptions(CLI::App& command) {
  command.add_flag("--json", json_, "Print a JSON list of {nodeId, name, online, path} objects");
}

int ContactsCommand::run(const HostOptions& options) {
  auto contacts = client(options).request({{"op", "contacts"}});
  if (json_) {
    std::cout << contacts.dump(2) << std::endl;
    return 0;
  }
  // Tested after the JSON branch, so a script gets an empty list and not this hint.
  if (contacts.empty()) {
    std::cout << "no contacts yet: pair with `vesk link` on one device and `vesk pair LINK` "
                 "on the other"
              << std::endl;
    return 0;
  }
  // Starts at the length of "NAME"; a longest name of 7 bytes gives a column of 9, two of them the
  // gap.
  std::size_t width = 4;
  for (const auto& c : contacts) width = std::max(width, c.at("name").get<std::string>().size());
  std::cout << std::left << std::setw(int(width) + 2) << "NAME" << std::setw(14) << "NODE ID"
            << std::setw(9) << "ONLINE"
            << "PATH\n";
  for (const auto& c : contacts) {
    bool online = c.at("online").get<bool>();
    std::cout << std::left << std::setw(int(width) + 2) << c.at("name").get<std::string>()
              << std::setw(14) << shortNodeId(c.at("nodeId").get<std::string>()) << std::setw(9)
              << (online ? "yes" : "no")
              << (c.at("path").is_string() ? c.at("path").get<std::string>() : "-") << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vesk::host
