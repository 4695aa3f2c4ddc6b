/*
 * Turns a send link into one daemon request per file and, with --wait, follows the resulting
 * transfers to their end. run() checks the link and the daemon first, then lets
 * SendRequestHandOver call back for each file, and gathers the transfer ids that follow() needs.
 * The exit code joins two results: whether each file was handed over and, when waiting, whether
 * each transfer completed.
 */
#include <VeskHost/OpenCommand.hpp>
#include <VeskHost/SendRequestHandOver.hpp>
#include <iostream>

namespace vesk::host {

void OpenCommand::addOptions(CLI::App& command) {
  command.add_option("url", url_, "vesk://send?req=ID")->required();
  command.add_flag("--wait", wait_, "Follow the files to their end; exit 0 only if all completed");
}

int OpenCommand::run(const HostOptions& options) {
  auto stateDirectory = options.resolvedStateDirectory();
  auto daemon = client(options);
  // Refused before anything is read when no daemon would take the files: the
  // hand-over disposes of the request, which must not happen for nothing.
  parseSendRequestUrl(url_);
  // The reply is not used; the request is made only to find out whether a daemon answers.
  daemon.request({{"op", "status"}});

  SendRequestHandOver handOver{SharedContainer(stateDirectory)};
  // Filled by the callback below, across all files of the request.
  std::set<std::string> ids;
  auto outcomes =
      handOver.open(url_, [&](const std::string& nodeId, const std::filesystem::path& path) {
        nlohmann::json request = {{"op", "send"}, {"nodeId", nodeId}, {"paths", {path.string()}}};
        auto sent = daemon.request(request);
        auto contact = sent.at("contact").at("name").get<std::string>();
        for (const auto& object : sent.at("transfers")) {
          auto record = TransferLine::fromJson(object);
          ids.insert(record.id);
          std::cout << (record.status == "queued" ? "queued " : "sending ") << record.fileName
                    << (record.status == "queued" ? " for " : " to ") << contact << " ("
                    << record.id << ")" << std::endl;
        }
      });
  bool allHandedOver = true;
  for (const auto& outcome : outcomes) {
    // One failed file does not stop the report on the others, but it makes the exit code 1 even if
    // the rest arrive.
    if (!outcome.error) continue;
    allHandedOver = false;
    std::cerr << "vesk: " << outcome.path.string() << ": " << *outcome.error << std::endl;
  }
  // With nothing to follow, --wait changes nothing and the hand-over alone decides the exit code.
  if (!wait_ || ids.empty()) return allHandedOver ? 0 : 1;

  ProgressView view(std::cout, stdoutIsTerminal(), contactNames(daemon));
  bool allCompleted = true;
  for (const auto& [id, record] : follow(daemon, ids, &view)) {
    allCompleted = allCompleted && record.at("status") == "completed";
  }
  if (!allCompleted) std::cerr << "vesk: not every file arrived" << std::endl;
  return allHandedOver && allCompleted ? 0 : 1;
}

}  // namespace vesk::host
