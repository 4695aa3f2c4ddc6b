/*
 * Turns one JSON control request into one JSON answer. The op text picks a coroutine, which takes
 * its arguments out of the request, checks them and then awaits the backend. Bad input raises
 * InputError where it is found; that and the backend's own errors travel up to handle, which makes
 * a failure document of them. No state is kept between requests, so contacts and transfers are
 * read from the backend again by each request that needs them.
 */
#include <unistd.h>

#include <VeskHost/ControlProtocol.hpp>
#include <VeskHost/RequestHandler.hpp>
#include <VeskKit/ContactNames.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>

namespace vesk::host {

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type are refused with the same message. An empty text
// passes.
std::string requiredText(const nlohmann::json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) {
    throw InputError(std::string("the request lacks \"") + key + "\"");
  }
  return it->get<std::string>();
}

// A missing key or null gives an empty list, so an optional argument needs no special case; send
// refuses the empty list itself. One item that is not a text refuses the whole list.
std::vector<std::string> textList(const nlohmann::json& request, const char* key) {
  std::vector<std::string> out;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return out;
  if (!it->is_array()) throw InputError(std::string("\"") + key + "\" must be a list");
  for (const auto& item : *it) {
    if (!item.is_string()) throw InputError(std::string("\"") + key + "\" must list texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// HOST:PORT or [IPv6]:PORT with a port from 1 to 65535.
bool isAddress(const std::string& text) {
  // The last colon splits host from port, so "[::1]:7000" gives the host "[::1]" and the port
  // "7000". A colon at either end leaves one part empty and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  unsigned port = 0;
  auto portText = std::string_view(text).substr(colon + 1);
  // from_chars takes no sign or leading space for an unsigned number, and stops at the first
  // character that is not a digit. The end must therefore be the end of the text, or "80x" would
  // pass as 80.
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc() || end != portText.data() + portText.size()) return false;
  if (port == 0 || port > 65535) return false;
  auto host = std::string_view(text).substr(0, colon);
  // Brackets must hold something, so "[]" is refused. Without brackets a further colon is refused:
  // "::1" would otherwise read as host ":" and port 1.
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  return host.find(':') == std::string_view::npos;
}

// Refuses anything but a readable regular file; the checks the user's shell
// would make, done here because the daemon is the one that reads the file.
void requireSendableFile(const fs::path& path) {
  if (!path.is_absolute()) throw InputError(path.string() + ": not an absolute path");
  // With an error code, a failed lookup yields a status instead of a filesystem exception, and a
  // status whose type could not be found out counts as not existing. Symbolic links are followed,
  // so a link to a regular file passes.
  std::error_code error;
  auto status = fs::status(path, error);
  if (!fs::exists(status)) throw InputError(path.string() + ": no such file");
  if (fs::is_directory(status)) {
    throw InputError(path.string() + " is a folder; only files can be sent");
  }
  if (!fs::is_regular_file(status)) throw InputError(path.string() + " is not a regular file");
  if (::access(path.c_str(), R_OK) != 0) throw InputError("cannot read " + path.string());
}

std::string lowered(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// What the user is told when the framework refuses; the errors that mean the
// user's input was wrong read as such.
std::string message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const VeskError& e) {
    // The kinds whose text is shown as an id are cut to twelve characters; substr accepts a
    // shorter text as it is.
    switch (e.kind()) {
      case VeskError::Kind::pairFailed:
        return "pairing failed: the link has expired, was used already, or its device refused it";
      case VeskError::Kind::notPaired:
        return "not a contact: " + e.text().substr(0, 12);
      case VeskError::Kind::offline:
        return "cannot reach " + e.text().substr(0, 12) + ": it is offline or out of reach";
      case VeskError::Kind::transferFailed:
        return e.text();
      default:
        return errorText(e);
    }
  } catch (const std::exception& e) {
    return errorText(e);
  }
}

}  // namespace

// The request is taken by value so that it lives in this coroutine's frame: dispatch and the
// operations below hold references to it across their co_awaits.
asio::awaitable<nlohmann::json> RequestHandler::handle(nlohmann::json request) {
  std::exception_ptr error;
  try {
    if (!request.is_object()) throw InputError("a request is a JSON object");
    co_return ControlProtocol::ok(co_await dispatch(request));
  } catch (...) {
    error = std::current_exception();
  }
  co_return ControlProtocol::failure(message(error));
}

// The operations return bare results; handle wraps them with ok. An op not listed here, "watch"
// included, ends in the InputError at the bottom.
asio::awaitable<nlohmann::json> RequestHandler::dispatch(const nlohmann::json& request) {
  auto op = requiredText(request, "op");
  if (op == "status") co_return ControlProtocol::statusJson(co_await backend_->status());
  if (op == "link") co_return ControlProtocol::linkJson(co_await backend_->link());
  if (op == "pair") co_return co_await pair(request);
  if (op == "contacts") {
    auto all = co_await backend_->contacts();
    auto list = nlohmann::json::array();
    for (const auto& contact : all) list.push_back(ControlProtocol::contactJson(contact));
    co_return list;
  }
  if (op == "send") co_return co_await send(request);
  if (op == "transfers") co_return co_await transfers();
  if (op == "accept") co_return co_await respond(request, true);
  if (op == "decline") co_return co_await respond(request, false);
  if (op == "cancel") co_return co_await cancel(request);
  throw InputError("unknown request \"" + op + "\"");
}

asio::awaitable<nlohmann::json> RequestHandler::pair(const nlohmann::json& request) {
  auto link = requiredText(request, "link");
  auto addresses = textList(request, "addresses");
  std::optional<PairingCode> code;
  try {
    code = PairingCode::fromUrl(link);
  } catch (const std::exception&) {
    // Replaces whatever the parser threw with an InputError that quotes the text the user gave.
    throw InputError("not a pairing link: " + link);
  }
  for (const auto& address : addresses) {
    if (!isAddress(address)) throw InputError("not an address (HOST:PORT): " + address);
  }
  // The code's node id is compared with this device's own before the backend starts pairing, so a
  // device cannot be paired with itself.
  auto self = co_await backend_->status();
  if (code->nodeId() == self.nodeId) throw InputError("this is this device's own pairing link");
  auto contact = co_await backend_->pair(link, std::move(addresses));
  co_return ControlProtocol::contactJson(contact);
}

asio::awaitable<nlohmann::json> RequestHandler::send(const nlohmann::json& request) {
  auto paths = textList(request, "paths");
  if (paths.empty()) throw InputError("no file to send");
  std::optional<ContactView> contact;
  if (request.contains("nodeId")) {
    // Exactly this node, as the file-manager plug-in names it.
    auto nodeId = requiredText(request, "nodeId");
    auto all = co_await backend_->contacts();
    // Moving the match out is fine because the list is local and the moved entry is not read
    // again.
    for (auto& each : all) {
      if (each.nodeId == nodeId) contact = std::move(each);
    }
    if (!contact) throw InputError("not a contact: " + nodeId.substr(0, 12));
  } else {
    auto query = requiredText(request, "contact");
    contact = co_await backend_->resolve(query);
    if (!contact) throw InputError("no contact matches \"" + query + "\" (see `vesk contacts`)");
  }
  // All paths are checked before the first is sent: if the third of three is a folder, the first
  // two are not sent either.
  for (const auto& path : paths) requireSendableFile(path);
  auto list = nlohmann::json::array();
  for (const auto& path : paths) {
    auto record = co_await backend_->send(path, contact->nodeId);
    // The false is the flag that transfers() sets for records awaiting an answer here; a file
    // being sent from this device is not one of them.
    list.push_back(ControlProtocol::transferJson(record, false));
  }
  co_return nlohmann::json{{"contact", ControlProtocol::contactJson(*contact)},
                           {"transfers", list}};
}

asio::awaitable<nlohmann::json> RequestHandler::transfers() {
  auto records = co_await backend_->transfers();
  auto waiting = co_await backend_->awaitingAnswer();
  auto list = nlohmann::json::array();
  for (const auto& record : records) {
    bool asks = std::find(waiting.begin(), waiting.end(), record.id()) != waiting.end();
    list.push_back(ControlProtocol::transferJson(record, asks));
  }
  co_return list;
}

// A full id must match exactly and is not tried as a prefix. Otherwise both sides are lowered and
// the matches counted: "AB12" finds the one id starting with "ab12", two such ids are an error,
// and "ab1" is too short and ends as not found.
asio::awaitable<Transfer> RequestHandler::findTransfer(const std::string& text) {
  auto records = co_await backend_->transfers();
  if (auto id = Uuid::parse(text)) {
    for (const auto& record : records) {
      if (record.id() == *id) co_return record;
    }
  } else if (text.size() >= 4) {
    auto prefix = lowered(text);
    std::optional<Transfer> found;
    int matches = 0;
    for (const auto& record : records) {
      if (lowered(record.id().toString()).starts_with(prefix)) {
        found = record;
        ++matches;
      }
    }
    if (matches == 1) co_return *found;
    if (matches > 1) throw InputError("several transfers have ids starting with " + text);
  }
  throw InputError("no transfer has the id " + text + " (see `vesk transfers`)");
}

// Refuses a transfer that is not waiting before the backend is told anything. The answer carries
// the record as it was read before the response.
asio::awaitable<nlohmann::json> RequestHandler::respond(const nlohmann::json& request,
                                                        bool accept) {
  auto record = co_await findTransfer(requiredText(request, "id"));
  auto waiting = co_await backend_->awaitingAnswer();
  if (std::find(waiting.begin(), waiting.end(), record.id()) == waiting.end()) {
    throw InputError("transfer " + record.id().toString() + " is not waiting for an answer");
  }
  co_await backend_->respond(record.id(), accept);
  co_return ControlProtocol::transferJson(record, false);
}

// A transfer that has ended is refused with the name of its final status. As in respond, the
// record returned is the one read before the backend call.
asio::awaitable<nlohmann::json> RequestHandler::cancel(const nlohmann::json& request) {
  auto record = co_await findTransfer(requiredText(request, "id"));
  if (record.status().isFinished()) {
    throw InputError("transfer " + record.id().toString() + " has already ended (" +
                     caseName(record.status().kind()) + ")");
  }
  co_await backend_->cancel(record.id());
  co_return ControlProtocol::transferJson(record, false);
}

}  // namespace vesk::host
