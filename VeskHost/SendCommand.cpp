/*
 * Sends files through the daemon and reports what became of them. One "send" request starts all
 * transfers; its answer gives the contact's name and the first records. Without --wait the command
 * ends there, otherwise it follows the ids to their last records, which decide the exit code. With
 * --json, standard output carries a single document, printed at the end.
 */
#include <VeskHost/SendCommand.hpp>
#include <filesystem>
#include <iostream>

namespace vesk::host {

void SendCommand::addOptions(CLI::App& command) {
  command.add_option("contact", contact_, "The contact's name or a prefix of its node id")
      ->required();
  command.add_option("paths", paths_, "The files to send")->required();
  command.add_flag("--wait", wait_,
                   "Follow the transfers to their end; exit 0 only if all completed");
  command.add_flag("--json", json_, "Print {\"contact\", \"transfers\": [...]} as JSON");
}

int SendCommand::run(const HostOptions& options) {
  auto daemon = client(options);
  // absolute() does not need the file to exist: in /home/me, "a.txt" becomes "/home/me/a.txt".
  // Whether it can be sent is checked by the daemon.
  std::vector<std::string> absolute;
  // The daemon runs elsewhere: paths are resolved here, against this
  // command's working directory.
  for (const auto& path : paths_) absolute.push_back(std::filesystem::absolute(path).string());
  nlohmann::json request = {{"op", "send"}, {"contact", contact_}, {"paths", absolute}};
  auto sent = daemon.request(request);
  auto contactName = sent.at("contact").at("name").get<std::string>();

  // The set tells follow which transfers to watch; the vector keeps the order of the answer, which
  // a set sorted by id would lose.
  std::set<std::string> ids;
  std::vector<TransferLine> first;
  for (const auto& object : sent.at("transfers")) {
    first.push_back(TransferLine::fromJson(object));
    ids.insert(first.back().id);
  }
  if (!json_) {
    for (const auto& record : first) {
      if (record.status == "queued") {
        std::cout << "queued " << record.fileName << " for " << contactName
                  << ": it is offline; the file goes when it comes online (" << record.id << ")\n";
      } else {
        std::cout << "sending " << record.fileName << " to " << contactName << " (" << record.id
                  << ")\n";
      }
    }
    std::cout << std::flush;
  }
  if (!wait_) {
    if (json_) std::cout << sent.dump(2) << std::endl;
    return 0;
  }

  std::optional<ProgressView> view;
  if (!json_) view.emplace(std::cout, stdoutIsTerminal(), contactNames(daemon));
  // A null view keeps progress lines out of the JSON output.
  auto last = follow(daemon, ids, view ? &*view : nullptr);
  bool allCompleted = true;
  auto list = nlohmann::json::array();
  for (const auto& record : first) {
    const auto& end = last.at(record.id);
    allCompleted = allCompleted && end.at("status") == "completed";
    list.push_back(end);
  }
  if (json_) {
    // The final records replace the first ones in their original order, so the document has the
    // same shape with and without --wait.
    sent["transfers"] = list;
    std::cout << sent.dump(2) << std::endl;
  }
  if (!allCompleted) std::cerr << "vesk: not every file arrived" << std::endl;
  return allCompleted ? 0 : 1;
}

}  // namespace vesk::host
