#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/ProtocolVersion.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <VeskKit/Uuid.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace vesk {

// One message of the control protocol: a closed set of 14 cases, each a small
// struct held in a variant (in the protocol's declaration order). Build one
// with the factories (`ControlMessage::ping(7)`) or from a case struct
// (`ControlMessage{ControlMessage::Ping{7}}`); inspect with `as<T>()` or
// std::visit over payload().
class ControlMessage {
 public:
  struct PairRequest {
    Bytes secret;
    std::string label;
    std::optional<std::string> owner;
    bool operator==(const PairRequest&) const = default;
  };
  struct PairAccepted {
    std::string label;
    std::optional<std::string> owner;
    bool operator==(const PairAccepted&) const = default;
  };
  struct Hello {
    std::string label;
    std::optional<std::string> owner;
    std::int64_t protocolVersion = ProtocolVersion::current;
    bool operator==(const Hello&) const = default;
  };
  struct Ping {
    std::uint32_t seq = 0;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    std::uint32_t seq = 0;
    bool operator==(const Pong&) const = default;
  };
  struct Offer {
    TransferOffer offer;
    bool operator==(const Offer&) const = default;
  };
  struct Accept {
    Uuid transferId;
    std::int64_t resumeFrom = 0;
    bool operator==(const Accept&) const = default;
  };
  struct Decline {
    Uuid transferId;
    std::string reason;
    bool operator==(const Decline&) const = default;
  };
  struct Complete {
    Uuid transferId;
    bool operator==(const Complete&) const = default;
  };
  struct Failed {
    Uuid transferId;
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  struct Cancel {
    Uuid transferId;
    bool operator==(const Cancel&) const = default;
  };
  struct Progress {
    Uuid transferId;
    std::int64_t bytes = 0;
    bool operator==(const Progress&) const = default;
  };
  // A message of a type this version does not know (from a newer peer).
  struct Unknown {
    std::string type;
    bool operator==(const Unknown&) const = default;
  };
  struct PairRejected {
    bool operator==(const PairRejected&) const = default;
  };

  using Payload = std::variant<PairRequest, PairAccepted, Hello, Ping, Pong, Offer, Accept, Decline,
                               Complete, Failed, Cancel, Progress, Unknown, PairRejected>;

  template <typename Case,
            typename = std::enable_if_t<std::is_constructible_v<Payload, Case&&> &&
                                        !std::is_same_v<std::decay_t<Case>, ControlMessage>>>
  ControlMessage(Case&& payload) : payload_(std::forward<Case>(payload)) {}

  static ControlMessage pairRequest(Bytes secret, std::string label,
                                    std::optional<std::string> owner) {
    return PairRequest{std::move(secret), std::move(label), std::move(owner)};
  }
  static ControlMessage pairAccepted(std::string label, std::optional<std::string> owner) {
    return PairAccepted{std::move(label), std::move(owner)};
  }
  static ControlMessage hello(std::string label, std::optional<std::string> owner,
                              std::int64_t protocolVersion = ProtocolVersion::current) {
    return Hello{std::move(label), std::move(owner), protocolVersion};
  }
  static ControlMessage ping(std::uint32_t seq) { return Ping{seq}; }
  static ControlMessage pong(std::uint32_t seq) { return Pong{seq}; }
  static ControlMessage offer(TransferOffer offer) { return Offer{std::move(offer)}; }
  static ControlMessage accept(const Uuid& transferId, std::int64_t resumeFrom) {
    return Accept{transferId, resumeFrom};
  }
  static ControlMessage decline(const Uuid& transferId, std::string reason) {
    return Decline{transferId, std::move(reason)};
  }
  static ControlMessage complete(const Uuid& transferId) { return Complete{transferId}; }
  static ControlMessage failed(const Uuid& transferId, std::string reason) {
    return Failed{transferId, std::move(reason)};
  }
  static ControlMessage cancel(const Uuid& transferId) { return Cancel{transferId}; }
  static ControlMessage progress(const Uuid& transferId, std::int64_t bytes) {
    return Progress{transferId, bytes};
  }
  static ControlMessage unknown(std::string type) { return Unknown{std::move(type)}; }
  static ControlMessage pairRejected() { return PairRejected{}; }

  const Payload& payload() const { return payload_; }

  // The case struct if this message is of that case, else nullptr.
  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&payload_);
  }
  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(payload_);
  }

  // The "type" value: the case name, or the stored text of `unknown`.
  std::string kind() const;

  // The transfer a transfer message is about (offer, accept, decline,
  // complete, failed, cancel, progress); absent for the others.
  std::optional<Uuid> transferId() const;

  // One JSON object: "type" = kind() plus the case's keys; an absent owner or
  // mime is left out.
  nlohmann::json toJson() const;

  // Strict decoding: "type" must be a string; a known type (matched exactly,
  // letter case included) needs every key of its case with the right JSON
  // type ("owner" optional, null = absent); any other type text decodes as
  // `unknown`. Keys that do not belong to the case are ignored. Throws
  // JsonDecodingError.
  static ControlMessage fromJson(const nlohmann::json& object);

  bool operator==(const ControlMessage&) const = default;

 private:
  Payload payload_;
};

}  // namespace vesk
