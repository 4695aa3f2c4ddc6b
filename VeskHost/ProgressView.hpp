#pragma once

#include <VeskHost/ControlProtocol.hpp>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vesk::host {

// Shows transfer records as they change. On a terminal: one progress bar a
// transfer, with speed and time remaining, redrawn in place. Piped: plain
// lines, one when a transfer's status changes and one for every tenth of it
// that arrives.
class ProgressView {
 public:
  // `names` maps node ids to contact names; others show as id prefixes.
  // On a terminal, lines are cut to `columns` (0: the terminal's width) so
  // that none wraps, which would throw the redrawing off.
  ProgressView(std::ostream& out, bool terminal, std::map<std::string, std::string> names,
               std::size_t columns = 0);

  void show(const TransferLine& record);

  // One line for a record, without a bar: "photo.jpg to Ann: active 42% ...".
  std::string describe(const TransferLine& record) const;
  std::string peerName(const std::string& nodeId) const;

 private:
  std::string barLine(const TransferLine& record) const;
  void redraw();

  std::ostream& out_;
  bool terminal_;
  std::size_t columns_;
  std::map<std::string, std::string> names_;
  std::vector<std::string> order_;
  std::map<std::string, TransferLine> records_;
  std::map<std::string, std::string> lastStatus_;
  std::map<std::string, int> lastTenth_;
  std::size_t drawn_ = 0;
};

}  // namespace vesk::host
