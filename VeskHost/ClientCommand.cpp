/*
 * Helpers for commands that query the daemon: contact names by node id, and transfers followed to
 * their end. follow() passes the records of the watch's initial answer, then each later one,
 * through one lambda that filters, shows and stores them.
 */
#include <unistd.h>

#include <VeskHost/ClientCommand.hpp>

namespace vesk::host {

std::map<std::string, std::string> ClientCommand::contactNames(const ControlClient& client) {
  std::map<std::string, std::string> names;
  for (const auto& contact : client.request({{"op", "contacts"}})) {
    names[contact.at("nodeId").get<std::string>()] = contact.at("name").get<std::string>();
  }
  return names;
}

std::map<std::string, nlohmann::json> ClientCommand::follow(const ControlClient& client,
                                                            const std::set<std::string>& ids,
                                                            ProgressView* view) {
  std::map<std::string, nlohmann::json> last;
  std::set<std::string> ended;
  auto take = [&](const nlohmann::json& object) {
    auto record = TransferLine::fromJson(object);
    // Once ended, a record stays as it ended.
    if (!ids.contains(record.id) || ended.contains(record.id)) return;
    if (view) view->show(record);
    last.insert_or_assign(record.id, object);
    if (record.finished()) ended.insert(record.id);
  };
  // Only requested ids enter ended, so equal sizes mean that each has finished: with two ids, the
  // loop stops at the second ending. An empty set never enters the loop.
  auto allEnded = [&] { return ended.size() == ids.size(); };
  auto watch = client.watch();
  for (const auto& record : watch->answer()) take(record);
  while (!allEnded()) take(watch->nextTransfer());
  return last;
}

bool ClientCommand::stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace vesk::host
