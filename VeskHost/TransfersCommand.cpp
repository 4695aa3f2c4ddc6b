/*
 * Lists transfers once, or keeps following them with --watch. The single listing is one request;
 * watching opens a stream whose first answer is a snapshot and whose later items are single
 * records. Both loops that follow changes have no exit of their own: an exception or the end of
 * the process stops them.
 */
#include <VeskHost/TransfersCommand.hpp>
#include <iostream>

namespace vesk::host {

void TransfersCommand::addOptions(CLI::App& command) {
  command.add_flag("--watch", watch_, "Keep showing changes until interrupted");
  command.add_flag("--json", json_,
                   "Print a JSON list of records (with --watch: then one record a line)");
}

int TransfersCommand::run(const HostOptions& options) {
  auto daemon = client(options);
  if (!watch_) {
    auto records = daemon.request({{"op", "transfers"}});
    if (json_) {
      std::cout << records.dump(2) << std::endl;
      return 0;
    }
    // An empty list goes on through the code below, where the loop prints nothing more.
    if (records.empty()) std::cout << "no transfers\n";
    ProgressView view(std::cout, false, contactNames(daemon));
    for (const auto& object : records) {
      auto record = TransferLine::fromJson(object);
      std::cout << record.id << "  " << view.describe(record) << "\n";
    }
    std::cout << std::flush;
    return 0;
  }

  auto watch = daemon.watch();
  auto snapshot = watch->answer();
  if (json_) {
    // Without an indent the snapshot takes a single line, so a reader can parse the whole output
    // line by line; endl flushes each record as it arrives.
    std::cout << snapshot.dump() << std::endl;
    for (;;) std::cout << watch->nextTransfer().dump() << std::endl;
  }
  ProgressView view(std::cout, stdoutIsTerminal(), contactNames(daemon));
  // Oldest first, so the newest ends up at the bottom as more arrive.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    view.show(TransferLine::fromJson(*it));
  }
  for (;;) view.show(TransferLine::fromJson(watch->nextTransfer()));
}

}  // namespace vesk::host
