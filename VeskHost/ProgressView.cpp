/*
 * Renders transfer records either as a block of progress bars redrawn in place on a terminal, or
 * as plain lines appended to any other output. Each update enters through show(), which stores the
 * newest record by id. It then calls redraw() for the whole block, or prints one describe() line
 * if the status or the tenth of progress has changed.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <VeskHost/Formatting.hpp>
#include <VeskHost/ProgressView.hpp>
#include <algorithm>

namespace vesk::host {

namespace {

// Rounds down, so 999 of 1000 bytes give 99 and 100 means that every byte is there. A size of zero
// or less would break the division, so the status decides instead. The clamp keeps a count beyond
// the size from exceeding 100.
int percent(const TransferLine& record) {
  if (record.size <= 0) return record.status == "completed" ? 100 : 0;
  auto done = std::clamp<std::int64_t>(record.bytesTransferred, 0, record.size);
  return static_cast<int>(done * 100 / record.size);
}

std::string outcome(const TransferLine& record) {
  std::string text = record.status;
  if (record.reason) text += " (" + *record.reason + ")";
  if (record.url) text += ": " + *record.url;
  return text;
}

// At most `columns` characters of `line` (code points, each taken as one
// column), never splitting one.
std::string fitted(const std::string& line, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte begins a character. With
    // one column, "é1" is cut at its third byte, which keeps both bytes of the é.
    bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (starts && seen++ == columns) return line.substr(0, i);
  }
  return line;
}

// Asks about standard output, whatever stream the view writes to. Falls back to 80 when that is no
// terminal or reports a width of 0.
std::size_t terminalColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// A width given by the caller wins over the measured one. It stays 0 only off a terminal, where
// redraw() is not called.
ProgressView::ProgressView(std::ostream& out, bool terminal,
                           std::map<std::string, std::string> names, std::size_t columns)
    : out_(out),
      terminal_(terminal),
      columns_(columns > 0 ? columns
               : terminal  ? terminalColumns()
                           : 0),
      names_(std::move(names)) {}

std::string ProgressView::peerName(const std::string& nodeId) const {
  auto it = names_.find(nodeId);
  return it != names_.end() ? it->second : shortNodeId(nodeId);
}

// The order of the tests matters: an active transfer shows its progress even if needsAnswer is
// set. Speed and time left are dropped when their formatter returns an empty text.
std::string ProgressView::describe(const TransferLine& record) const {
  std::string text = record.fileName + (record.direction == "sending" ? " to " : " from ") +
                     peerName(record.peerNodeId) + ": ";
  if (record.status == "active") {
    text += "active " + std::to_string(percent(record)) + "% of " + formatBytes(record.size);
    if (auto speed = formatSpeed(record.bytesPerSecond); !speed.empty()) text += ", " + speed;
    if (auto left = formatDuration(record.remaining); !left.empty()) text += ", " + left + " left";
  } else if (record.needsAnswer) {
    text += "waiting for your answer (" + formatBytes(record.size) + "): vesk accept " + record.id +
            " / vesk decline " + record.id;
  } else if (record.status == "queued") {
    text += "queued until the contact is online";
  } else {
    text += outcome(record);
  }
  return text;
}

std::string ProgressView::barLine(const TransferLine& record) const {
  constexpr int width = 20;
  // Rounded down to whole blocks: 57 percent of 20 gives 11.
  int filled = percent(record) * width / 100;
  std::string bar;
  for (int i = 0; i < width; ++i) bar += i < filled ? "\u2588" : "\u2591";
  std::string name =
      record.fileName.size() > 28 ? record.fileName.substr(0, 27) + "\u2026" : record.fileName;
  std::string text = name + " " + (record.direction == "sending" ? "\u2192 " : "\u2190 ") +
                     peerName(record.peerNodeId) + "  " + bar + " " +
                     std::to_string(percent(record)) + "%";
  if (record.status == "active") {
    text += "  " + formatBytes(record.bytesTransferred) + "/" + formatBytes(record.size);
    if (auto speed = formatSpeed(record.bytesPerSecond); !speed.empty()) text += "  " + speed;
    if (auto left = formatDuration(record.remaining); !left.empty()) text += "  " + left + " left";
  } else if (record.needsAnswer) {
    text += "  waiting for your answer";
  } else {
    text += "  " + outcome(record);
  }
  return text;
}

void ProgressView::show(const TransferLine& record) {
  // Keeps the order of first appearance, so a transfer's bar stays on its line through later
  // updates.
  if (!records_.contains(record.id)) order_.push_back(record.id);
  records_.insert_or_assign(record.id, record);
  if (terminal_) {
    redraw();
    return;
  }
  int tenth = percent(record) / 10;
  // A new id gets an empty status here, which differs from any real one, so its first record is
  // printed.
  auto& status = lastStatus_[record.id];
  auto seenTenth = lastTenth_.find(record.id);
  bool changed = status != record.status;
  // Limits an active transfer to one line per tenth: 41 and 45 percent both give 4 and print once,
  // and 50 prints again.
  bool advanced =
      record.status == "active" && (seenTenth == lastTenth_.end() || seenTenth->second != tenth);
  if (!changed && !advanced) return;
  status = record.status;
  lastTenth_[record.id] = tenth;
  out_ << describe(record) << '\n' << std::flush;
}

// Relies on each record taking exactly one row, which is why lines are cut to the width. Other
// output to the terminal between two calls would make the cursor return to the wrong line.
void ProgressView::redraw() {
  // Back to the first line drawn, then every line again, cleared first.
  if (drawn_ > 0) out_ << "\033[" << drawn_ << "F";
  // One column short of the width: a line that fills it leaves some
  // terminals' cursor past the edge.
  for (const auto& id : order_) {
    out_ << "\033[2K" << fitted(barLine(records_.at(id)), columns_ - 1) << '\n';
  }
  // order_ never shrinks, so the next pass covers all the old lines and adds new ones below.
  drawn_ = order_.size();
  out_ << std::flush;
}

}  // namespace vesk::host
