#pragma once

// The documents of the daemon's control socket: one JSON object a line, in
// both directions. A client sends one request {"op": ..., ...}; the daemon
// answers {"ok": true, "result": ...} or {"ok": false, "error": "..."}. A
// "watch" request is answered with the current records, then one
// {"transfer": {...}} line per change until the client hangs up.

#include <VeskHost/DaemonBackend.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk::host {

namespace ControlProtocol {

// A longer line is refused: nothing a client sends legitimately comes close.
constexpr std::size_t maxLineBytes = 1 << 20;

// One line, newline included. Text that is not valid UTF-8 (a peer's file
// name) is written with replacement characters rather than refused.
std::string line(const nlohmann::json& document);

nlohmann::json ok(nlohmann::json result);
nlohmann::json failure(const std::string& message);

// The record under the field names scripts read: id, direction, peerNodeId,
// fileName, size, bytesTransferred, status (its case name), reason, url,
// bytesPerSecond, remaining, startedAt and needsAnswer.
nlohmann::json transferJson(const Transfer& transfer, bool needsAnswer);
nlohmann::json contactJson(const ContactView& contact);
// Every kind ("local", "mapped", "reflexive", "relay") a key, each a list of
// {"address", "via"} (via null for local addresses), in the node's order.
nlohmann::json addressesByKindJson(const std::vector<AddressReport>& addresses);
nlohmann::json statusJson(const DaemonStatus& status);
nlohmann::json linkJson(const PairingLink& link);

// A receiving record that is still offered waits for the user's answer:
// offers accepted without asking go straight to active.
bool needsAnswer(const Transfer& transfer);

}  // namespace ControlProtocol

// A transfer record as a client reads it back.
struct TransferLine {
  std::string id;
  std::string direction;
  std::string peerNodeId;
  std::string fileName;
  std::int64_t size = 0;
  std::int64_t bytesTransferred = 0;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> url;
  std::optional<double> bytesPerSecond;
  std::optional<double> remaining;
  bool needsAnswer = false;

  bool finished() const {
    return status == "completed" || status == "declined" || status == "failed" ||
           status == "cancelled";
  }
  // Throws nlohmann::json::exception when a field is missing or mistyped.
  static TransferLine fromJson(const nlohmann::json& object);
};

}  // namespace vesk::host
