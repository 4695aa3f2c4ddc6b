/*
 * Builds STUN and TURN client messages and parses incoming datagrams, both through one library
 * agent that remembers outstanding requests. A request starts as a Building, gains its attributes
 * in order and ends in finish(), which adds credentials when a realm is given and registers the
 * transaction. parse() matches a reply to that transaction and checks it before reading
 * attributes. A request that will get no reply has to be given to forget(), or it keeps its place
 * in the agent.
 */
#include <sodium.h>
#include <stun/debug.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <PeerNet/detail/Address.hpp>
#include <PeerNet/detail/StunCodec.hpp>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace peernet::detail {

namespace {

// Holds a realm and a nonce at their longest, 2 x 763 = 1526 bytes, beside the other attributes. A
// username too long for the rest makes the append throw.
constexpr std::size_t kControlMessageSize = 4096;
// A server's REALM and NONCE are below 128 characters (763 bytes in UTF-8);
// anything longer is not from a server that follows the protocol.
constexpr std::uint16_t kMaxRealmOrNonce = 763;
constexpr std::size_t kMaxReasonText = 128;
// The attribute has the IP protocol number in its top byte and three reserved bytes after it: 17
// becomes 0x11000000.
constexpr std::uint32_t kTransportUdp = 17u << 24;

sockaddr_storage toSockaddr(const asio::ip::udp::endpoint& ep, socklen_t& len) {
  auto plain = normalize(ep);
  sockaddr_storage out{};
  std::memcpy(&out, plain.data(), plain.size());
  len = socklen_t(plain.size());
  return out;
}

// The length is checked against the family before copying, so a truncated address gives nullopt,
// as does a family other than IPv4 or IPv6.
std::optional<asio::ip::udp::endpoint> fromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in));
    ep.resize(sizeof(sockaddr_in));
    return normalize(ep);
  }
  if (ss.ss_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in6));
    ep.resize(sizeof(sockaddr_in6));
    return normalize(ep);
  }
  return std::nullopt;
}

// An absent attribute and one that cannot be decoded both give nullopt.
std::optional<asio::ip::udp::endpoint> findAddress(const StunMessage& msg, StunAttribute type,
                                                   bool xored) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto r = xored ? stun_message_find_xor_addr(&msg, type, &ss, &len)
                 : stun_message_find_addr(&msg, type, &ss, &len);
  if (r != STUN_MESSAGE_RETURN_SUCCESS) return std::nullopt;
  return fromSockaddr(ss, len);
}

// A value longer than `max` is reported as empty, just like a missing one, rather than cut short.
std::string findBytes(const StunMessage& msg, StunAttribute type, std::uint16_t max) {
  std::uint16_t len = 0;
  auto* p = static_cast<const char*>(stun_message_find(&msg, type, &len));
  if (!p || len > max) return {};
  return std::string(p, len);
}

// Control and non-ASCII bytes are dropped, since the text comes from the network and may be shown
// or logged. The limit counts the characters kept, not those read.
std::string printable(const char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && out.size() < kMaxReasonText; ++i)
    if (p[i] >= 0x20 && p[i] < 0x7f) out += p[i];
  return out;
}

void disableLibraryLog() {
  // Its debug output prints keys; nothing of it may reach stderr.
  static std::once_flag once;
  std::call_once(once, [] { stun_debug_disable(); });
}

}  // namespace

struct StunCodec::Agent {
  StunAgent agent{};
};

// Gives "401 Unauthorized" with a reason and "error 401" without one.
std::string StunReply::errorText() const {
  if (errorReason.empty()) return "error " + std::to_string(errorCode);
  return std::to_string(errorCode) + " " + errorReason;
}

StunCodec::StunCodec(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)), agent_(new Agent) {
  // Runs before the first use of the agent, so that no agent call can log.
  disableLibraryLog();
  stun_agent_init(&agent_->agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS |
                                      STUN_AGENT_USAGE_USE_FINGERPRINT));
}

StunCodec::~StunCodec() {
  // The agent keeps each request's long-term key.
  sodium_memzero(&agent_->agent, sizeof agent_->agent);
  sodium_memzero(password_.data(), password_.size());
}

// `msg` points into `buffer`, so the buffer must not be reallocated, nor this object copied, while
// attributes are still being added.
struct StunCodec::Building {
  StunMessage msg{};
  std::vector<std::uint8_t> buffer;

  Building(StunAgent& agent, StunMethod method, std::size_t size, bool indication = false)
      : buffer(size) {
    bool ok = indication
                  ? stun_agent_init_indication(&agent, &msg, buffer.data(), buffer.size(), method)
                  : stun_agent_init_request(&agent, &msg, buffer.data(), buffer.size(), method);
    if (!ok) throw std::length_error("STUN message buffer too small");
  }
  void check(StunMessageReturn r) {
    if (r != STUN_MESSAGE_RETURN_SUCCESS) throw std::length_error("STUN attribute does not fit");
  }
  void add32(StunAttribute type, std::uint32_t value) {
    check(stun_message_append32(&msg, type, value));
  }
  void addBytes(StunAttribute type, const void* data, std::size_t len) {
    check(stun_message_append_bytes(&msg, type, data, len));
  }
  // The address is XORed with the message's cookie and, for IPv6, its transaction id, so the
  // message must be initialised first, as the constructor does.
  void addPeer(const asio::ip::udp::endpoint& peer) {
    socklen_t len = 0;
    auto ss = toSockaddr(peer, len);
    check(stun_message_append_xor_addr(&msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &ss, len));
  }
};

// Must come after the other attributes, because the integrity code covers what precedes it.
// Without a realm the request goes out unsigned; a server that wants credentials answers with the
// realm and nonce to pass next time.
StunCodec::Request StunCodec::finish(Building& b, const StunRealm* realm) {
  const std::uint8_t* key = nullptr;
  std::size_t keyLen = 0;
  if (realm) {
    b.addBytes(STUN_ATTRIBUTE_USERNAME, username_.data(), username_.size());
    b.addBytes(STUN_ATTRIBUTE_REALM, realm->realm.data(), realm->realm.size());
    b.addBytes(STUN_ATTRIBUTE_NONCE, realm->nonce.data(), realm->nonce.size());
    key = reinterpret_cast<const std::uint8_t*>(password_.data());
    keyLen = password_.size();
  }
  // The agent hashes the password with the username and realm it finds in the message, and keeps
  // the key to check the reply.
  auto len = stun_agent_finish_message(&agent_->agent, &b.msg, key, keyLen);
  if (len == 0) throw std::length_error("STUN request does not fit, or too many outstanding");
  Request out;
  stun_message_id(&b.msg, out.id.data());
  // Shrinking leaves the finished bytes where they are, and the move then hands them over without
  // a copy.
  b.buffer.resize(len);
  out.bytes = std::move(b.buffer);
  return out;
}

StunCodec::Request StunCodec::binding() {
  Building b(agent_->agent, STUN_BINDING, kControlMessageSize);
  return finish(b, nullptr);
}

// Without a lifetime the server chooses its default.
StunCodec::Request StunCodec::allocate(std::optional<std::uint32_t> lifetime,
                                       const StunRealm* realm) {
  Building b(agent_->agent, STUN_ALLOCATE, kControlMessageSize);
  b.add32(STUN_ATTRIBUTE_REQUESTED_TRANSPORT, kTransportUdp);
  if (lifetime) b.add32(STUN_ATTRIBUTE_LIFETIME, *lifetime);
  return finish(b, realm);
}

// A lifetime of 0 asks the server to delete the allocation.
StunCodec::Request StunCodec::refresh(std::uint32_t lifetime, const StunRealm* realm) {
  Building b(agent_->agent, STUN_REFRESH, kControlMessageSize);
  b.add32(STUN_ATTRIBUTE_LIFETIME, lifetime);
  return finish(b, realm);
}

// TURN permissions go by IP address; the peer's port plays no part.
StunCodec::Request StunCodec::createPermission(const asio::ip::udp::endpoint& peer,
                                               const StunRealm* realm) {
  Building b(agent_->agent, STUN_CREATEPERMISSION, kControlMessageSize);
  b.addPeer(peer);
  return finish(b, realm);
}

// Channel 0x4001 is written as 0x40010000.
StunCodec::Request StunCodec::channelBind(std::uint16_t channel,
                                          const asio::ip::udp::endpoint& peer,
                                          const StunRealm* realm) {
  Building b(agent_->agent, STUN_CHANNELBIND, kControlMessageSize);
  // The number in the top two bytes, then two reserved.
  b.add32(STUN_ATTRIBUTE_CHANNEL_NUMBER, std::uint32_t(channel) << 16);
  b.addPeer(peer);
  return finish(b, realm);
}

std::vector<std::uint8_t> StunCodec::sendIndication(const asio::ip::udp::endpoint& peer,
                                                    std::span<const std::uint8_t> data) {
  // The 128 spare bytes cover the 20-byte header, up to 24 for the peer address, 7 for the data's
  // header and padding, and 8 for a fingerprint.
  Building b(agent_->agent, STUN_IND_SEND, data.size() + 128, true);
  b.addPeer(peer);
  b.addBytes(STUN_ATTRIBUTE_DATA, data.data(), data.size());
  auto len = stun_agent_finish_message(&agent_->agent, &b.msg, nullptr, 0);
  if (len == 0) throw std::length_error("Send indication does not fit");
  b.buffer.resize(len);
  // The explicit move is needed: a member of a local object is not moved implicitly on return.
  return std::move(b.buffer);
}

// Frees the agent's entry for the request; a reply that arrives later is then reported as
// unmatched. The copy is there because the library takes a non-const id.
void StunCodec::forget(const StunTransactionId& id) {
  StunTransactionId copy = id;
  stun_agent_forget_transaction(&agent_->agent, copy.data());
}

// The returned `data` points into `datagram`, which must outlive its use. A validated reply ends
// its transaction, so a duplicate comes back as unmatched.
StunReply StunCodec::parse(std::span<const std::uint8_t> datagram) {
  StunReply out;
  StunMessage msg{};
  auto verdict =
      stun_agent_validate(&agent_->agent, &msg, datagram.data(), datagram.size(), nullptr, nullptr);
  switch (verdict) {
    // The verdicts that return from this switch leave id, method and kind at their defaults, so
    // the caller can rely on nothing but the status.
    case STUN_VALIDATION_NOT_STUN:
    case STUN_VALIDATION_INCOMPLETE_STUN:
      out.status = StunReply::Status::notStun;
      return out;
    case STUN_VALIDATION_BAD_REQUEST:
    case STUN_VALIDATION_FORBIDDEN:
      out.status = StunReply::Status::malformed;
      return out;
    case STUN_VALIDATION_UNMATCHED_RESPONSE:
      out.status = StunReply::Status::unmatched;
      return out;
    case STUN_VALIDATION_UNAUTHORIZED:
    case STUN_VALIDATION_UNAUTHORIZED_BAD_REQUEST:
      out.status = StunReply::Status::badIntegrity;
      return out;
    case STUN_VALIDATION_UNKNOWN_ATTRIBUTE:
    case STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE:
      out.status = StunReply::Status::unknownAttribute;
      break;  // its transaction has ended: say which
    case STUN_VALIDATION_SUCCESS:
      out.status = StunReply::Status::ok;
      break;
  }
  stun_message_id(&msg, out.id.data());
  out.method = std::uint16_t(stun_message_get_method(&msg));
  switch (stun_message_get_class(&msg)) {
    // This side acts as a client, so even a well-formed request is turned away.
    case STUN_REQUEST:
      out.status = StunReply::Status::malformed;
      return out;
    case STUN_INDICATION:
      out.kind = StunReply::Kind::indication;
      break;
    case STUN_RESPONSE:
      out.kind = StunReply::Kind::success;
      break;
    case STUN_ERROR:
      out.kind = StunReply::Kind::error;
      break;
  }
  // With an unknown attribute the caller gets the id, method and kind, enough to end the right
  // request, but no attribute values.
  if (out.status != StunReply::Status::ok) return out;

  if (out.kind == StunReply::Kind::error) {
    if (stun_message_find_error(&msg, &out.errorCode) != STUN_MESSAGE_RETURN_SUCCESS) {
      out.status = StunReply::Status::malformed;
      return out;
    }
    std::uint16_t len = 0;
    auto* p = static_cast<const char*>(stun_message_find(&msg, STUN_ATTRIBUTE_ERROR_CODE, &len));
    // The value starts with four bytes holding the code, and the reason follows: a length of 16
    // leaves 12 characters, as in "Unauthorized".
    if (p && len > 4) out.errorReason = printable(p + 4, len - 4u);
  }
  out.challenge.realm = findBytes(msg, STUN_ATTRIBUTE_REALM, kMaxRealmOrNonce);
  out.challenge.nonce = findBytes(msg, STUN_ATTRIBUTE_NONCE, kMaxRealmOrNonce);
  out.mapped = findAddress(msg, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, true);
  // Falls back to the plain address for servers that do not send the XORed one.
  if (!out.mapped) out.mapped = findAddress(msg, STUN_ATTRIBUTE_MAPPED_ADDRESS, false);
  out.relayed = findAddress(msg, STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS, true);
  out.peer = findAddress(msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, true);
  std::uint32_t lifetime = 0;
  if (stun_message_find32(&msg, STUN_ATTRIBUTE_LIFETIME, &lifetime) == STUN_MESSAGE_RETURN_SUCCESS)
    out.lifetime = lifetime;
  std::uint16_t dataLen = 0;
  if (auto* d = static_cast<const std::uint8_t*>(
          stun_message_find(&msg, STUN_ATTRIBUTE_DATA, &dataLen))) {
    out.data = std::span<const std::uint8_t>(d, dataLen);
    // Tells an empty DATA attribute from an absent one, as `data` is empty in both cases.
    out.hasData = true;
  }
  return out;
}

}  // namespace peernet::detail
