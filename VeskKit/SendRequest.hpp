#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Uuid.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk {

// What the Finder plug-in asks the host application to send: one JSON file
// per request in the shared container's "send-requests" directory, named by
// the request id.
struct SendRequest {
  // Names the request's file and travels in the vesk://send?req= URL.
  Uuid requestId;
  // Node id of the contact to send to.
  std::string nodeId;
  // File-system paths of the selected items, in Finder's order.
  std::vector<std::string> paths;

  SendRequest(Uuid requestId, std::string nodeId, std::vector<std::string> paths)
      : requestId(requestId), nodeId(std::move(nodeId)), paths(std::move(paths)) {}

  bool operator==(const SendRequest&) const = default;

  // Keys "nodeId", "paths", "requestId" (upper-case UUID text), all required
  // when reading; decoding failures are nlohmann::json::exception values.
  nlohmann::json toJson() const;
  static SendRequest fromJson(const nlohmann::json& object);

  Bytes encoded() const;
  static SendRequest decode(ByteView data);
};

}  // namespace vesk
