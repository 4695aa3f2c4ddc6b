/*
 * Takes a send request from a URL to the sender. The URL yields only an id; the id names a file in
 * the shared container, which is checked and decoded, and its paths then go one by one to the
 * caller's send function. Refusals happen before the first path is handed over; after that,
 * failures are recorded for each path.
 */
#include <VeskHost/SendRequestHandOver.hpp>
#include <VeskKit/VeskError.hpp>
#include <exception>

namespace vesk::host {

namespace {

constexpr std::string_view urlPrefix = "vesk://send?req=";

// Being noreturn lets the lambda in read end its catch block here without returning a request.
[[noreturn]] void refuse(std::string message) { throw SendRequestRefused(std::move(message)); }

}  // namespace

Uuid parseSendRequestUrl(std::string_view url) {
  if (url.substr(0, urlPrefix.size()) != urlPrefix) {
    refuse("not a send request URL (expected vesk://send?req=ID): " + std::string(url));
  }
  // Everything after the prefix must parse as the id, so "ID&x=1" is refused as a whole. The
  // matched prefix ensures that this substr is in range.
  auto idText = url.substr(urlPrefix.size());
  auto id = Uuid::parse(idText);
  if (!id) refuse("not a send request id: \"" + std::string(idText) + "\"");
  return *id;
}

SendRequestHandOver::SendRequestHandOver(SharedContainer container,
                                         std::shared_ptr<FileManager> fileManager)
    : container_(std::move(container)),
      fileManager_(fileManager ? std::move(fileManager) : std::make_shared<LocalFileManager>()) {}

SendRequest SendRequestHandOver::read(const Uuid& id) const {
  auto file = container_.sendRequestFile(id);
  auto what = "send request " + id.toString();
  // Not followed: a link would make the daemon read and delete whatever it
  // points at.
  auto attributes = fileManager_->attributes(file);
  if (!attributes) refuse(what + " not found (no " + file.string() + ")");
  if (attributes->isSymlink || attributes->isDirectory) {
    refuse(what + " is not a regular file: " + file.string());
  }
  // Checked before readFile, so an oversized file is not loaded. The limit is inclusive: 1048576
  // bytes pass, 1048577 do not.
  if (attributes->size > maximumRequestBytes) {
    refuse(what + " is too large (" + std::to_string(attributes->size) + " bytes)");
  }
  auto request = [&] {
    try {
      return SendRequest::decode(fileManager_->readFile(file));
    } catch (const std::exception& error) {
      refuse(what + " cannot be read: " + errorText(error));
    }
  }();
  // handOver removes the file named by the request's own id, so a mismatch let through here would
  // delete another request's file.
  if (request.requestId != id) {
    refuse(what + " holds another request id: " + request.requestId.toString());
  }
  if (request.nodeId.empty()) refuse(what + " names no contact");
  if (request.paths.empty()) refuse(what + " lists no file");
  return request;
}

std::vector<SendRequestHandOver::Outcome> SendRequestHandOver::handOver(const SendRequest& request,
                                                                        const Send& send) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(request.paths.size());
  for (const auto& text : request.paths) {
    Outcome outcome{text, std::nullopt};
    // System calls end a path at the first NUL, so "/a/b", NUL, "c" would open "/a/b".
    if (text.find('\0') != std::string::npos) {
      outcome.error = "the path holds a NUL character";
    } else if (!std::filesystem::path(text).is_absolute()) {
      outcome.error = "not an absolute path";
    } else {
      try {
        send(request.nodeId, outcome.path);
      } catch (const std::exception& error) {
        outcome.error = errorText(error);
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  // Reached even when some or all paths failed: a request is handed over once, and its failures
  // are in the outcomes.
  fileManager_->removeItem(container_.sendRequestFile(request.requestId));
  return outcomes;
}

std::vector<SendRequestHandOver::Outcome> SendRequestHandOver::open(std::string_view url,
                                                                    const Send& send) {
  return handOver(read(parseSendRequestUrl(url)), send);
}

}  // namespace vesk::host
