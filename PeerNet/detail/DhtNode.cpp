/*
 * Runs a libtorrent session reduced to its DHT and turns its alerts into DhtEvents. The
 * constructor derives the signing keys, restores the saved state and sets the notification; the
 * owner then collects with takeEvents() whatever has arrived. get() and put() only start the work,
 * and its outcome comes back as item and stored events. A put is signed in a callback on
 * libtorrent's thread, which is why the key pair is shared between the node and its pending puts.
 */
#include <sodium.h>

#include <PeerNet/detail/DhtNode.hpp>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/kademlia/ed25519.hpp>
#include <libtorrent/kademlia/item.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <stdexcept>

namespace peernet::detail {

namespace {

namespace lt = libtorrent;

// libtorrent signs with the 64-byte expanded key (the seed's SHA-512 with
// the scalar clamped), not libsodium's seed-and-public-key form: derived
// from the seed here, and wiped when the node and the last put holding it
// are done.
struct KeyPair {
  lt::dht::public_key pk;
  lt::dht::secret_key sk;
  KeyPair() = default;
  // Not copyable, so that there is no second copy of the secret key left to wipe.
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair() { sodium_memzero(sk.bytes.data(), sk.bytes.size()); }
};

std::shared_ptr<const KeyPair> deriveKeys(const SecretKey& key) {
  std::array<char, 32> seed;
  std::memcpy(seed.data(), key.bytes().data(), seed.size());
  auto keys = std::make_shared<KeyPair>();
  auto [pk, sk] = lt::dht::ed25519_create_keypair(seed);
  keys->pk = pk;
  keys->sk = sk;
  // Not memset, which a compiler may drop for a buffer that is not read again.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.bytes.data(), sk.bytes.size());
  // With a public half that does not belong to the seed, our items would be stored under another
  // key than the node id, where no lookup for us would find them.
  if (std::memcmp(keys->pk.bytes.data(), key.publicKey().bytes().data(), 32) != 0)
    throw std::runtime_error("DHT: the node key does not derive its own public key");
  return keys;
}

lt::settings_pack settingsFor(const DhtNode::Settings& s) {
  lt::settings_pack p;
  p.set_bool(lt::settings_pack::enable_dht, true);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  // Peer connections are off in both directions; the DHT's own UDP packets do not need them.
  p.set_bool(lt::settings_pack::enable_incoming_utp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  p.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  p.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
  p.set_str(lt::settings_pack::listen_interfaces, s.listenInterfaces);
  // Never libtorrent's built-in routers: only the nodes the user chose.
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, s.bootstrap);
  // takeEvents() sees only alerts of these categories. Without status, for instance, the listening
  // event that opening a directory waits for would never come.
  p.set_int(lt::settings_pack::alert_mask,
            int(lt::alert_category::dht | lt::alert_category::error | lt::alert_category::status));
  // Nodes of a private network often share an address or a subnet, which the usual limits would
  // keep out of the routing table and searches or slow down.
  if (s.privateNetwork) {
    p.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
    p.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
    p.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
    p.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
    p.set_int(lt::settings_pack::dht_block_ratelimit, 1'000'000);
    p.set_int(lt::settings_pack::dht_upload_rate_limit, 1'000'000);
  }
  return p;
}

// Both arrays share N, so a mismatch in length does not compile.
template <std::size_t N>
void copyBytes(std::array<std::uint8_t, N>& to, const std::array<char, N>& from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

struct DhtNode::Impl {
  std::shared_ptr<const KeyPair> keys;
  std::unique_ptr<lt::session> session;
};

DhtNode::DhtNode(const SecretKey& key, const Settings& settings, std::function<void()> notify)
    : impl_(std::make_unique<Impl>()) {
  // Comes first so that a bad key throws before a session exists.
  impl_->keys = deriveKeys(key);
  lt::session_params params;
  if (!settings.savedState.empty()) {
    try {
      params = lt::read_session_params(settings.savedState, lt::session_handle::save_dht_state);
    } catch (const std::exception&) {
      params = {};  // a damaged state costs only the bootstrap
    }
  }
  // Assigned after the state is read, since reading replaces the whole of params.
  params.settings = settingsFor(settings);
  impl_->session = std::make_unique<lt::session>(std::move(params));
  // The notification only says that alerts are waiting; they stay queued in the session until
  // takeEvents() pops them.
  impl_->session->set_alert_notify(std::move(notify));
}

DhtNode::~DhtNode() {
  silence();
  // Waits for the session to shut down, with the owner's callback already replaced.
  impl_->session.reset();
}

bool DhtNode::running() const { return impl_->session->is_dht_running(); }

void DhtNode::silence() {
  impl_->session->set_alert_notify([] {});
}

// The alerts belong to the session and are valid only until the next pop_alerts(), so each event
// copies what it needs.
std::vector<DhtEvent> DhtNode::takeEvents() {
  std::vector<lt::alert*> alerts;
  impl_->session->pop_alerts(&alerts);
  std::vector<DhtEvent> out;
  for (auto* a : alerts) {
    DhtEvent e;
    if (auto* item = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
      e.kind = DhtEvent::Kind::item;
      copyBytes(e.item.key, item->key);
      copyBytes(e.item.signature, item->signature);
      e.item.salt = item->salt;
      e.item.seq = item->seq;
      // libtorrent reports a lookup without a result as an item whose value is undefined.
      e.found = item->item.type() != lt::entry::undefined_t;
      // Back to bencoded bytes, the form the signature covers.
      if (e.found) lt::bencode(std::back_inserter(e.item.value), item->item);
      e.authoritative = item->authoritative;
    } else if (auto* stored = lt::alert_cast<lt::dht_put_alert>(a)) {
      if (stored->public_key != impl_->keys->pk.bytes) continue;
      e.kind = DhtEvent::Kind::stored;
      // May be higher than the number given to put(), when the callback left a newer item in
      // place.
      e.seq = stored->seq;
      e.nodes = stored->num_success;
    } else if (lt::alert_cast<lt::dht_bootstrap_alert>(a)) {
      e.kind = DhtEvent::Kind::bootstrapped;
    } else if (auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
      // The UDP socket; libtorrent also opens a TCP one, which it refuses
      // connections on.
      if (ok->socket_type != lt::socket_type_t::utp) continue;
      e.kind = DhtEvent::Kind::listening;
      e.port = std::uint16_t(ok->port);
    } else if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(a)) {
      if (failed->socket_type != lt::socket_type_t::utp) continue;
      e.kind = DhtEvent::Kind::listenFailed;
      e.text = failed->message();
    } else if (a->category() & lt::alert_category::error) {
      // Left for errors without a kind of their own; a failed listen is an error too, but was
      // taken above.
      e.kind = DhtEvent::Kind::error;
      e.text = a->message();
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Returns at once. Several item events may follow for one call, the final one marked
// authoritative.
void DhtNode::get(const NodeId& key, const std::string& salt) {
  std::array<char, 32> k;
  std::memcpy(k.data(), key.bytes().data(), k.size());
  impl_->session->dht_get_item(k, salt);
}

// value must be canonical bencoding: it is signed as it stands, while libtorrent encodes the
// decoded entry anew to send it, and the two must match byte for byte.
void DhtNode::put(std::string value, std::int64_t seq, const std::string& salt) {
  // Runs on libtorrent's thread: it holds its own copies of all it uses.
  auto keys = impl_->keys;
  impl_->session->dht_put_item(
      keys->pk.bytes,
      [keys, value = std::move(value), seq](lt::entry& v, std::array<char, 64>& sig,
                                            std::int64_t& storedSeq, const std::string& salt) {
        // The DHT holds a newer item already (a later put of ours came
        // first): it stays as it is, and this put stores that one again.
        if (v.type() != lt::entry::undefined_t && storedSeq >= seq) return;
        // Set before signing, because the number is part of what is signed, together with the salt
        // and the value.
        storedSeq = seq;
        v = lt::bdecode(value);
        sig = lt::dht::sign_mutable_item(value, salt, lt::dht::sequence_number(storedSeq), keys->pk,
                                         keys->sk)
                  .bytes;
      },
      salt);
}

// Writes the DHT state alone, under the same flag the constructor reads it with, so settings never
// come back from the file.
std::vector<char> DhtNode::saveState() {
  auto state = impl_->session->session_state(lt::session_handle::save_dht_state);
  return lt::write_session_params_buf(state, lt::session_handle::save_dht_state);
}

}  // namespace peernet::detail
