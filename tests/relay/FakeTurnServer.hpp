/*
 * Plays a TURN server in memory, with no socket: the test carries datagrams between it and the
 * client. take() parses and validates what the client sent, and the test then picks a method that
 * builds the reply from that Request, so the transaction matches and the signature can use the
 * same key. One STUN agent, set up with a single user, serves both directions. A Request must
 * therefore outlive the making of its reply, and the server must outlive its Requests, whose keys
 * point into it.
 */
#pragma once

// The server side of STUN/TURN, made with the same STUN library, for tests
// of the client's state machine: it checks each request as a server would
// (long-term credentials included) and answers only what a test tells it to.

#include <gtest/gtest.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace peernet::test {

class FakeTurnServer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One request the client sent, checked.
  struct Request {
    // msg points into this buffer, so it must not be resized or replaced after validation.
    Bytes bytes;
    StunMessage msg{};
    StunValidationStatus status{};
    // A valid status alone is not enough: the key shows that a user's password was found and used.
    bool authenticated() const { return status == STUN_VALIDATION_SUCCESS && msg.key != nullptr; }
    StunMethod method() const { return stun_message_get_method(&msg); }
    StunClass cls() const { return stun_message_get_class(&msg); }
    // Gives an empty string both for a missing attribute and for an empty one.
    std::string text(StunAttribute type) const {
      std::uint16_t len = 0;
      auto* p = static_cast<const char*>(stun_message_find(&msg, type, &len));
      return p ? std::string(p, len) : std::string();
    }
    std::optional<std::uint32_t> u32(StunAttribute type) const {
      std::uint32_t v = 0;
      if (stun_message_find32(&msg, type, &v) != STUN_MESSAGE_RETURN_SUCCESS) return std::nullopt;
      return v;
    }
    // The library undoes the XOR and writes a plain socket address. An asio endpoint wraps the
    // same structure, so the bytes are copied in and the size set after.
    std::optional<asio::ip::udp::endpoint> peer() const {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (stun_message_find_xor_addr(&msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &ss, &len) !=
          STUN_MESSAGE_RETURN_SUCCESS)
        return std::nullopt;
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), &ss, len);
      ep.resize(len);
      return ep;
    }
  };

  FakeTurnServer(std::string username, std::string password, bool fingerprint = true)
      : username_(std::move(username)), password_(std::move(password)) {
    // With long-term credentials the signing key is derived from user name, realm and password,
    // not from the password alone.
    auto flags = STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS |
                 (fingerprint ? STUN_AGENT_USAGE_USE_FINGERPRINT : 0);
    stun_agent_init(&agent_, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(flags));
    // These are pointers into the two member strings, which must not change from here on.
    users_[0] = {reinterpret_cast<std::uint8_t*>(username_.data()), username_.size(),
                 reinterpret_cast<std::uint8_t*>(password_.data()), password_.size()};
  }
  // A copy would keep pointing to the strings of the server it was copied from.
  FakeTurnServer(const FakeTurnServer&) = delete;
  FakeTurnServer& operator=(const FakeTurnServer&) = delete;

  // Checks a datagram from the client. The Request keeps its own copy.
  std::unique_ptr<Request> take(const Bytes& datagram) {
    auto r = std::make_unique<Request>();
    r->bytes = datagram;
    // Validates the Request's own copy, because msg goes on pointing to the buffer it was parsed
    // from.
    r->status = stun_agent_validate(&agent_, &r->msg, r->bytes.data(), r->bytes.size(),
                                    stun_agent_default_validater, users_);
    return r;
  }

  Bytes challenge(const Request& req, int code, const std::string& realm,
                  const std::string& nonce) {
    Building b(*this, req, code);
    b.bytes(STUN_ATTRIBUTE_REALM, realm);
    b.bytes(STUN_ATTRIBUTE_NONCE, nonce);
    // Unsigned, as the client needs this realm and nonce before it can derive a key.
    return b.finish(nullptr);
  }
  // An error, signed with the request's key when it had one.
  Bytes error(const Request& req, int code, bool sign = true) {
    Building b(*this, req, code);
    // If the request carried no valid credentials its key is null, and the error goes out unsigned
    // even with sign set.
    return b.finish(sign ? &req : nullptr);
  }
  Bytes allocated(const Request& req, const asio::ip::udp::endpoint& relayed,
                  const asio::ip::udp::endpoint& mapped, std::uint32_t lifetime) {
    Building b(*this, req);
    b.address(STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS, relayed);
    b.address(STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, mapped);
    b.u32(STUN_ATTRIBUTE_LIFETIME, lifetime);
    return b.finish(&req);
  }
  Bytes success(const Request& req, std::optional<std::uint32_t> lifetime = std::nullopt) {
    Building b(*this, req);
    // Without a value the attribute is left out altogether, which differs from sending a lifetime
    // of 0.
    if (lifetime) b.u32(STUN_ATTRIBUTE_LIFETIME, *lifetime);
    return b.finish(&req);
  }
  Bytes bound(const Request& req, const asio::ip::udp::endpoint& mapped) {
    Building b(*this, req);
    b.address(STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, mapped);
    return b.finish(&req);
  }
  // A success signed with a key that is not the client's.
  Bytes forged(const Request& req) {
    Building b(*this, req);
    b.msg.key = reinterpret_cast<std::uint8_t*>(password_.data());
    b.msg.key_len = password_.size();
    // Marks the derived key as already there, so the library signs with the made-up bytes set
    // below. The reply is well formed and fails only the integrity check.
    b.msg.long_term_valid = true;
    std::memset(b.msg.long_term_key, 0x5a, sizeof b.msg.long_term_key);
    return b.finish(&req, /*keepKey=*/true);
  }
  Bytes dataIndication(const asio::ip::udp::endpoint& peer, const Bytes& data,
                       bool withData = true) {
    StunMessage msg{};
    // The 256 bytes leave room for the header, the peer address and the attribute headers.
    Bytes buf(data.size() + 256);
    EXPECT_TRUE(stun_agent_init_indication(&agent_, &msg, buf.data(), buf.size(), STUN_IND_DATA));
    sockaddr_storage ss{};
    std::memcpy(&ss, peer.data(), peer.size());
    stun_message_append_xor_addr(&msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &ss,
                                 socklen_t(peer.size()));
    // Leaving the attribute out gives an indication that names a peer but carries no data.
    if (withData) stun_message_append_bytes(&msg, STUN_ATTRIBUTE_DATA, data.data(), data.size());
    auto len = stun_agent_finish_message(&agent_, &msg, nullptr, 0);
    buf.resize(len);
    return buf;
  }

 private:
  // One reply in the making: the constructor starts it from the request, attributes are appended,
  // and finish() comes last because the integrity and fingerprint attributes cover everything
  // before them.
  struct Building {
    FakeTurnServer& server;
    StunMessage msg{};
    Bytes buf = Bytes(2048);
    Building(FakeTurnServer& s, const Request& req, int code = 0) : server(s) {
      // A code of 0 makes a success response, any other an error response with that code.
      bool ok = code ? stun_agent_init_error(&s.agent_, &msg, buf.data(), buf.size(), &req.msg,
                                             StunError(code))
                     : stun_agent_init_response(&s.agent_, &msg, buf.data(), buf.size(), &req.msg);
      EXPECT_TRUE(ok);
    }
    void bytes(StunAttribute type, const std::string& v) {
      stun_message_append_bytes(&msg, type, v.data(), v.size());
    }
    void u32(StunAttribute type, std::uint32_t v) { stun_message_append32(&msg, type, v); }
    void address(StunAttribute type, const asio::ip::udp::endpoint& ep) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ep.data(), ep.size());
      stun_message_append_xor_addr(&msg, type, &ss, socklen_t(ep.size()));
    }
    Bytes finish(const Request* signWith, bool keepKey = false) {
      // Takes the key from the request or clears it; forged() skips this to keep its own.
      if (!keepKey) {
        msg.key = signWith ? signWith->msg.key : nullptr;
        msg.key_len = signWith ? signWith->msg.key_len : 0;
        if (!signWith) msg.long_term_valid = false;
      }
      auto len = stun_agent_finish_message(&server.agent_, &msg, msg.key, msg.key_len);
      EXPECT_GT(len, 0u);
      // Cuts the buffer down to the message, since the unused rest of the 2048 bytes would not
      // belong to the datagram.
      buf.resize(len);
      return buf;
    }
  };

  std::string username_;
  std::string password_;
  StunAgent agent_{};
  // The second entry stays zeroed and ends the list for the library's default validater.
  StunDefaultValidaterData users_[2] = {};
};

}  // namespace peernet::test
