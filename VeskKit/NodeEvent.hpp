#pragma once

#include <VeskKit/ControlMessage.hpp>
#include <VeskKit/PathKind.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <VeskKit/VeskError.hpp>
#include <string>
#include <utility>
#include <variant>

namespace vesk {

// What the node reports on its event stream (presence, control, error) and
// what the control plane republishes to the host (presence, incomingTransfer,
// paired, error). Build one with the factories; inspect with as<T>() or
// std::visit over payload().
class NodeEvent {
 public:
  // A control channel came up (online, with its path kind) or the current
  // channel of a peer ended (offline, path unknown).
  struct Presence {
    std::string nodeId;
    bool online = false;
    PathKind path = PathKind::unknown;
    bool operator==(const Presence&) const = default;
  };
  // A message read from a peer's control channel.
  struct Control {
    ControlMessage message;
    std::string from;
    bool operator==(const Control&) const = default;
  };
  // An offer that needs the user's decision.
  struct IncomingTransfer {
    TransferOffer offer;
    std::string from;
    bool operator==(const IncomingTransfer&) const = default;
  };
  // A pairing completed.
  struct Paired {
    std::string nodeId;
    std::string label;
    bool operator==(const Paired&) const = default;
  };
  struct Error {
    VeskError error;
    bool operator==(const Error&) const = default;
  };

  using Payload = std::variant<Presence, Control, IncomingTransfer, Paired, Error>;

  template <typename Case,
            typename = std::enable_if_t<std::is_constructible_v<Payload, Case&&> &&
                                        !std::is_same_v<std::decay_t<Case>, NodeEvent>>>
  NodeEvent(Case&& payload) : payload_(std::forward<Case>(payload)) {}

  static NodeEvent presence(std::string nodeId, bool online, PathKind path) {
    return Presence{std::move(nodeId), online, path};
  }
  static NodeEvent control(ControlMessage message, std::string from) {
    return Control{std::move(message), std::move(from)};
  }
  static NodeEvent incomingTransfer(TransferOffer offer, std::string from) {
    return IncomingTransfer{std::move(offer), std::move(from)};
  }
  static NodeEvent paired(std::string nodeId, std::string label) {
    return Paired{std::move(nodeId), std::move(label)};
  }
  static NodeEvent error(VeskError error) { return Error{std::move(error)}; }

  const Payload& payload() const { return payload_; }

  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&payload_);
  }
  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(payload_);
  }

  bool operator==(const NodeEvent&) const = default;

 private:
  Payload payload_;
};

}  // namespace vesk
