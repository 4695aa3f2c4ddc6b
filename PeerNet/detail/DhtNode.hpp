#pragma once

// A Mainline DHT node (libtorrent's) that only stores and fetches signed
// mutable items. Kept apart from Asio's users: libtorrent brings Boost's
// Asio, which cannot share a source file with the standalone one.

#include <PeerNet/Keys.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace peernet::detail {

// An item as the DHT returned it, not yet checked.
struct SignedItem {
  std::array<std::uint8_t, 32> key{};
  std::string salt;
  std::int64_t seq = 0;
  std::array<std::uint8_t, 64> signature{};
  std::string value;  // bencoded
};

struct DhtEvent {
  enum class Kind {
    listening,     // port
    listenFailed,  // text
    bootstrapped,
    stored,  // seq, nodes: a put of ours ended
    item,    // item, found, authoritative: an answer to a get
    error    // text
  };
  Kind kind = Kind::error;
  std::uint16_t port = 0;
  std::string text;
  std::int64_t seq = 0;
  int nodes = 0;
  SignedItem item;
  bool found = false;          // item holds a value
  bool authoritative = false;  // the last answer to that get
};

class DhtNode {
 public:
  struct Settings {
    std::string listenInterfaces;  // libtorrent's form: "ip:port,[ip6]:port"
    std::string bootstrap;         // "host:port,host:port"
    // Several nodes per subnet and no rate limits per address: for a DHT
    // of our own (loopback, a test network).
    bool privateNetwork = false;
    std::vector<char> savedState;  // from saveState(); empty: none
  };

  // `notify` is called on libtorrent's thread when events wait; it must
  // return at once. Throws std::runtime_error when the key does not derive
  // its own public key in libtorrent's form.
  DhtNode(const SecretKey& key, const Settings& settings, std::function<void()> notify);
  ~DhtNode();  // waits for libtorrent's thread to end
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  std::vector<DhtEvent> takeEvents();
  // Whether libtorrent has started its DHT, which it does a moment after
  // listening: it drops gets and puts that come before.
  bool running() const;
  void get(const NodeId& key, const std::string& salt);
  // Stores `value` (bencoded) under our key, signed, with sequence number
  // `seq`, unless the DHT holds one as high already.
  void put(std::string value, std::int64_t seq, const std::string& salt);
  std::vector<char> saveState();
  // No more calls of `notify`.
  void silence();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace peernet::detail
