#pragma once

// The hand-over of a send from the file-manager plug-in: `vesk open URL`.
//
//   Uuid parseSendRequestUrl(std::string_view url);
//     exactly "vesk://send?req=<request id>", else throws SendRequestRefused.
//   SendRequestHandOver handOver(SharedContainer(stateDirectory));
//   SendRequest request = handOver.read(id);      // touches nothing
//   auto outcomes = handOver.handOver(request, [&](const std::string& nodeId,
//                                                  const std::filesystem::path& path) {
//     ... sendOrQueue(path, nodeId) through the daemon; throw to report a failure ...
//   });                                            // then the request file is gone
//   // or, all three steps at once: handOver.open(url, send)

#include <VeskKit/FileManager.hpp>
#include <VeskKit/SendRequest.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <VeskKit/Uuid.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {

// A URL or request that is not handed over. Nothing was changed on disk.
class SendRequestRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request id of exactly "vesk://send?req=" followed by a UUID (upper- or
// lower-case hyphenated text). Anything else (another scheme, host or query,
// more query items, percent-escapes, a fragment, surrounding space) throws
// SendRequestRefused.
Uuid parseSendRequestUrl(std::string_view url);

// Reads the plug-in's send requests out of the shared container and hands
// their paths to the sender.
class SendRequestHandOver {
 public:
  // Sends one path to one contact. Throwing marks that path as failed; the
  // other paths are still handed over.
  using Send = std::function<void(const std::string& nodeId, const std::filesystem::path& path)>;

  struct Outcome {
    std::filesystem::path path;
    // Why the path was not handed over; absent when it was.
    std::optional<std::string> error;
    bool operator==(const Outcome&) const = default;
  };

  // Request files are small; a larger one is refused unread.
  static constexpr std::int64_t maximumRequestBytes = 1 << 20;

  explicit SendRequestHandOver(SharedContainer container,
                               std::shared_ptr<FileManager> fileManager = nullptr);

  const SharedContainer& container() const { return container_; }

  // The request named by `id`, decoded. Throws SendRequestRefused, changing
  // nothing, when its file is missing, not a regular file, too large,
  // unreadable, undecodable, names another request id or no contact, or lists
  // no path.
  SendRequest read(const Uuid& id) const;

  // Hands every path of `request` to `send`, in order, then disposes of the
  // request's file. Paths that are not absolute or hold a NUL character are
  // not handed over (they would name another file than the one selected).
  // A file that cannot be removed is reported as a failure of the last step
  // by throwing the operating-system error, after every path was handed over.
  std::vector<Outcome> handOver(const SendRequest& request, const Send& send);

  // parseSendRequestUrl, read, handOver.
  std::vector<Outcome> open(std::string_view url, const Send& send);

 private:
  SharedContainer container_;
  std::shared_ptr<FileManager> fileManager_;
};

}  // namespace vesk::host
