#pragma once

// The STUN and TURN messages of our client, built and checked with libnice's
// STUN library (its codec only: no sockets, no agent of its own). Not
// thread-safe: one owner, on one strand.

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peernet::detail {

using StunTransactionId = std::array<std::uint8_t, 12>;

// The long-term credentials' per-server part, learned from a 401 or 438
// answer. Without it a request goes unauthenticated (to get the challenge).
struct StunRealm {
  std::string realm;
  std::string nonce;
};

// A message from the server, checked: a well-formed STUN message with the
// magic cookie and a correct FINGERPRINT; a response or error answers one of
// our outstanding requests (method and transaction id), and carries a
// MESSAGE-INTEGRITY made with our key when the request did (except 400, 401
// and 438, which a server cannot sign for a key it refuses).
struct StunReply {
  enum class Status {
    ok,
    notStun,           // not a STUN message, or lengths that do not add up
    malformed,         // no magic cookie, no or a wrong FINGERPRINT, a request to us
    unmatched,         // a response to no request of ours
    badIntegrity,      // MESSAGE-INTEGRITY missing or not made with our key
    unknownAttribute,  // a comprehension-required attribute we do not know
  };
  enum class Kind { success, error, indication };

  Status status = Status::notStun;
  Kind kind = Kind::success;
  std::uint16_t method = 0;  // STUN_BINDING, STUN_ALLOCATE, ...
  StunTransactionId id{};

  int errorCode = 0;
  std::string errorReason;                         // printable ASCII only, at most 128 characters
  StunRealm challenge;                             // REALM and NONCE, when the server sent them
  std::optional<asio::ip::udp::endpoint> mapped;   // XOR-MAPPED-ADDRESS (or MAPPED-ADDRESS)
  std::optional<asio::ip::udp::endpoint> relayed;  // XOR-RELAYED-ADDRESS
  std::optional<asio::ip::udp::endpoint> peer;     // XOR-PEER-ADDRESS
  std::optional<std::uint32_t> lifetime;           // LIFETIME, seconds
  std::span<const std::uint8_t> data;              // DATA, into the parsed datagram
  bool hasData = false;

  // "401 Unauthorized", or "error 401" without a reason.
  std::string errorText() const;
};

class StunCodec {
 public:
  struct Request {
    StunTransactionId id{};
    std::vector<std::uint8_t> bytes;
  };

  // The password is kept (wiped at the end) for the life of the codec: the
  // STUN library refers to it for every outstanding request.
  StunCodec(std::string username, std::string password);
  ~StunCodec();
  StunCodec(const StunCodec&) = delete;
  StunCodec& operator=(const StunCodec&) = delete;

  // Every request carries FINGERPRINT. With a realm, it also carries
  // USERNAME, REALM, NONCE and MESSAGE-INTEGRITY under the long-term key.
  // Throws std::length_error if it does not fit a STUN message.
  Request binding();
  Request allocate(std::optional<std::uint32_t> lifetime, const StunRealm* realm);
  Request refresh(std::uint32_t lifetime, const StunRealm* realm);
  Request createPermission(const asio::ip::udp::endpoint& peer, const StunRealm* realm);
  Request channelBind(std::uint16_t channel, const asio::ip::udp::endpoint& peer,
                      const StunRealm* realm);
  // A Send indication: `data` to `peer` through the allocation.
  std::vector<std::uint8_t> sendIndication(const asio::ip::udp::endpoint& peer,
                                           std::span<const std::uint8_t> data);

  // A request we gave up on: its answer, should it come, is unmatched.
  void forget(const StunTransactionId& id);

  // Checks one datagram from the server. A response that passes ends its
  // request's transaction; one that fails the checks leaves it waiting for
  // a genuine answer.
  StunReply parse(std::span<const std::uint8_t> datagram);

 private:
  struct Agent;
  struct Building;
  Request finish(Building& message, const StunRealm* realm);

  std::string username_;
  std::string password_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace peernet::detail
