/*
 * Builds the JSON documents that travel over the control socket and reads a transfer record back
 * from one. The builders turn the daemon's values into objects with a fixed set of keys, writing
 * null where an optional value is absent, and line() puts a document on one line.
 * TransferLine::fromJson() reverses transferJson() for the fields it reads, so a key renamed in
 * one must be renamed in the other.
 */
#include <VeskHost/ControlProtocol.hpp>
#include <VeskKit/ContactsFile.hpp>

namespace vesk::host::ControlProtocol {

namespace {

template <class T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string line(const nlohmann::json& document) {
  // The indent of -1 keeps the dump on one line and newlines inside strings are escaped, so the
  // newline added here is the only one and the reader can split on it.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json ok(nlohmann::json result) { return {{"ok", true}, {"result", std::move(result)}}; }

nlohmann::json failure(const std::string& message) { return {{"ok", false}, {"error", message}}; }

bool needsAnswer(const Transfer& transfer) {
  // The direction matters: an offered record that this side is sending waits for the peer, not for
  // the user here.
  return transfer.direction() == TransferDirection::receiving &&
         transfer.status().kind() == TransferStatus::Kind::offered;
}

nlohmann::json transferJson(const Transfer& transfer, bool needsAnswer) {
  const auto& status = transfer.status();
  // Taken from the status while active and from the offer's size once completed; other states
  // report 0. A 1000-byte file shows 600 while under way, 1000 when completed, and 0 if it failed
  // at 600.
  std::int64_t bytes = 0;
  if (status.kind() == TransferStatus::Kind::active) bytes = status.bytesTransferred();
  if (status.kind() == TransferStatus::Kind::completed) bytes = transfer.offer().size;
  std::optional<std::string> reason;
  if (status.kind() == TransferStatus::Kind::declined ||
      status.kind() == TransferStatus::Kind::failed) {
    reason = status.reason();
  }
  std::optional<std::string> url;
  if (status.url()) url = status.url()->string();
  return {
      {"id", transfer.id().toString()},
      {"direction", std::string(rawValue(transfer.direction()))},
      {"peerNodeId", transfer.peerNodeId()},
      {"fileName", transfer.offer().name},
      {"size", transfer.offer().size},
      {"bytesTransferred", bytes},
      {"status", caseName(status.kind())},
      {"reason", orNull(reason)},
      {"url", orNull(url)},
      {"bytesPerSecond", orNull(transfer.rate().bytesPerSecond())},
      {"remaining", orNull(transfer.remaining())},
      {"startedAt", storedJson::encodeDate(transfer.startedAt())},
      {"needsAnswer", needsAnswer},
  };
}

nlohmann::json contactJson(const ContactView& contact) {
  nlohmann::json path = nullptr;
  if (contact.path) path = std::string(rawValue(*contact.path));
  return {{"nodeId", contact.nodeId},
          {"name", contact.name},
          {"online", contact.online},
          {"path", path}};
}

nlohmann::json addressesByKindJson(const std::vector<AddressReport>& addresses) {
  auto byKind = nlohmann::json::object();
  // Walks the fixed kinds, not the addresses, so a kind with no address still gets its key with an
  // empty list, and the order within a kind stays that of the input.
  for (auto kind : AddressReport::kinds) {
    auto list = nlohmann::json::array();
    for (const auto& address : addresses) {
      if (address.kind != kind) continue;
      nlohmann::json via = nullptr;
      if (!address.via.empty()) via = address.via;
      list.push_back({{"address", address.address}, {"via", via}});
    }
    byKind[std::string(rawValue(kind))] = std::move(list);
  }
  return byKind;
}

nlohmann::json statusJson(const DaemonStatus& status) {
  return {
      {"nodeId", status.nodeId},
      {"label", status.label},
      {"owner", status.owner},
      {"version", status.version},
      {"addresses", status.addresses},
      {"addressesByKind", addressesByKindJson(status.allAddresses)},
      {"stateDirectory", status.stateDirectory.string()},
      {"destinationDirectory", status.destinationDirectory.string()},
      {"contacts", status.contacts},
      {"online", status.online},
      {"transfers",
       {{"active", status.activeTransfers},
        {"queued", status.queuedTransfers},
        {"awaitingAnswer", status.awaitingAnswer}}},
  };
}

nlohmann::json linkJson(const PairingLink& link) {
  return {{"url", link.url}, {"expiresAt", storedJson::encodeDate(link.expiresAt)}};
}

}  // namespace vesk::host::ControlProtocol

namespace vesk::host {

namespace {

template <class T>
std::optional<T> optionalField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // An absent key and an explicit null both mean no value, since transferJson() writes null for
  // what it lacks; a string where a number belongs still throws.
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

TransferLine TransferLine::fromJson(const nlohmann::json& object) {
  TransferLine line;
  // at() throws on a missing key, so these fields are required, while needsAnswer below may be
  // left out and then reads as false.
  line.id = object.at("id").get<std::string>();
  line.direction = object.at("direction").get<std::string>();
  line.peerNodeId = object.at("peerNodeId").get<std::string>();
  line.fileName = object.at("fileName").get<std::string>();
  line.size = object.at("size").get<std::int64_t>();
  line.bytesTransferred = object.at("bytesTransferred").get<std::int64_t>();
  line.status = object.at("status").get<std::string>();
  line.reason = optionalField<std::string>(object, "reason");
  line.url = optionalField<std::string>(object, "url");
  line.bytesPerSecond = optionalField<double>(object, "bytesPerSecond");
  line.remaining = optionalField<double>(object, "remaining");
  line.needsAnswer = object.value("needsAnswer", false);
  return line;
}

}  // namespace vesk::host
