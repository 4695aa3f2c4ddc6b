// A Mainline DHT node and nothing else (libtorrent with no torrents, no
// peer connections, no local discovery or router mappings), for the
// wide-area namespace cases: `node` is one of the public side's few DHT
// nodes; `put` publishes a signed mutable item and `get` looks one up, which
// shows from inside a home that the DHT is reachable through its NAT.
//
//   vesk_netns_dht node --listen IP:PORT [--peers IP:PORT,...]
//                       [--forge bad-signature|other-key --key HEX --salt S]
//   vesk_netns_dht put  --bootstrap IP:PORT,... --salt S --value V [--stay]
//   vesk_netns_dht get  --bootstrap IP:PORT,... --salt S --key HEX [--final]
//
// A node given as --bootstrap is only ever a router: libtorrent never takes
// one into its routing table. The public nodes therefore meet as --peers
// (pinged, then kept), and a home bootstraps from one of them, which hands
// it the others.
//
// Lines on standard output: "listening IP:PORT", "dht_nodes=N" whenever the
// routing table's size changes, "key=HEX" and "stored seq=N on=M" for a put,
// "item seq=N value=V" for a get ("bencoded=HEX" for an item that is not a
// string), "forged an answer" for each lookup a forging node answers. `node` runs until SIGTERM;
// `put` and `get` exit 0 once done, 1 after --seconds without it.

#include <sodium.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/kademlia/dht_storage.hpp>
#include <libtorrent/kademlia/ed25519.hpp>
#include <libtorrent/kademlia/item.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <limits>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};

// Also called on libtorrent's network thread (a forging node's storage).
void say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard hold(lock);
  std::cout << line << std::endl;  // flushed: the script waits for lines
}

std::string hex(const char* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data), size);
  out.pop_back();
  return out;
}

std::array<char, 32> keyFromHex(const std::string& text) {
  std::array<char, 32> key{};
  std::size_t size = 0;
  if (text.size() != 64 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), text.data(),
                     text.size(), nullptr, &size, nullptr) != 0 ||
      size != key.size()) {
    throw CLI::ValidationError("--key", "64 hexadecimal digits");
  }
  return key;
}

lt::session_params sessionParams(const std::string& listen, const std::string& bootstrap,
                                 bool serve, bool log) {
  lt::settings_pack pack;
  pack.set_bool(lt::settings_pack::enable_dht, true);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
  // Every node of the test network shares one subnet.
  pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
  pack.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
  pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
  pack.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
  // A put or get from behind a NAT only asks: were it kept in the nodes'
  // tables, the few nodes there are would wait out its silence (15 s a
  // query) whenever a lookup came near it, itself included.
  pack.set_bool(lt::settings_pack::dht_read_only, !serve);
  pack.set_str(lt::settings_pack::listen_interfaces, listen);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, bootstrap);
  auto categories =
      lt::alert_category::dht | lt::alert_category::error | lt::alert_category::status;
  if (log) categories |= lt::alert_category::dht_log | lt::alert_category::dht_operation;
  pack.set_int(lt::settings_pack::alert_mask, categories);
  return lt::session_params(std::move(pack));
}

struct Options {
  std::string listen = "0.0.0.0:0";
  std::string bootstrap;
  std::string peers;
  std::string salt;
  std::string value;
  std::string key;
  int seconds = 20;  // 0: no end
  bool log = false;
  bool serve = false;  // a node of the DHT, not just a client of it
  std::string forge;   // node: answer lookups of --key with a forged item
  bool stay = false;   // put: serve on once stored, until SIGTERM
  bool final = false;  // get: the lookup's last answer, not its first
};

// The storage of a node that lies: asked for the item of --key (and
// --salt), it answers with one of a higher sequence number, signed by a key
// of its own, that either claims to be the asked key's ("bad-signature":
// the signature does not hold for it) or is that other key's
// ("other-key": not the key asked for). Everything else is the default
// storage's.
class ForgingStorage final : public lt::dht::dht_storage_interface {
 public:
  ForgingStorage(std::unique_ptr<lt::dht::dht_storage_interface> inner, const Options& options)
      : inner_(std::move(inner)),
        badSignature_(options.forge == "bad-signature"),
        salt_(options.salt),
        key_(keyFromHex(options.key).data()) {
    lt::hasher target(key_.bytes);
    target.update(salt_);
    target_ = target.final();
  }

  std::size_t num_torrents() const override { return inner_->num_torrents(); }
  std::size_t num_peers() const override { return inner_->num_peers(); }
  void update_node_ids(const std::vector<lt::dht::node_id>& ids) override {
    inner_->update_node_ids(ids);
  }
  bool get_peers(const lt::sha1_hash& hash, bool noseed, bool scrape, const lt::address& requester,
                 lt::entry& peers) const override {
    return inner_->get_peers(hash, noseed, scrape, requester, peers);
  }
  void announce_peer(const lt::sha1_hash& hash, const lt::tcp::endpoint& endpoint,
                     lt::string_view name, bool seed) override {
    inner_->announce_peer(hash, endpoint, name, seed);
  }
  bool get_immutable_item(const lt::sha1_hash& target, lt::entry& item) const override {
    return inner_->get_immutable_item(target, item);
  }
  void put_immutable_item(const lt::sha1_hash& target, lt::span<const char> buf,
                          const lt::address& addr) override {
    inner_->put_immutable_item(target, buf, addr);
  }
  bool get_mutable_item_seq(const lt::sha1_hash& target,
                            lt::dht::sequence_number& seq) const override {
    if (target != target_) return inner_->get_mutable_item_seq(target, seq);
    seq = forgedSeq();
    return true;
  }
  bool get_mutable_item(const lt::sha1_hash& target, lt::dht::sequence_number seq, bool forceFill,
                        lt::entry& item) const override {
    if (target != target_) return inner_->get_mutable_item(target, seq, forceFill, item);
    say("forged an answer");
    const std::string value = "forged";
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), lt::entry(value));
    const auto forged = forgedSeq();
    const auto [pk, sk] = lt::dht::ed25519_create_keypair(lt::dht::ed25519_create_seed());
    const auto& claimed = badSignature_ ? key_ : pk;
    const auto signature = lt::dht::sign_mutable_item(encoded, salt_, forged, pk, sk);
    item["seq"] = forged.value;
    item["v"] = value;
    item["k"] = std::string(claimed.bytes.begin(), claimed.bytes.end());
    item["sig"] = std::string(signature.bytes.begin(), signature.bytes.end());
    return true;
  }
  void put_mutable_item(const lt::sha1_hash& target, lt::span<const char> buf,
                        const lt::dht::signature& sig, lt::dht::sequence_number seq,
                        const lt::dht::public_key& pk, lt::span<const char> salt,
                        const lt::address& addr) override {
    inner_->put_mutable_item(target, buf, sig, seq, pk, salt, addr);
  }
  int get_infohashes_sample(lt::entry& item) override {
    return inner_->get_infohashes_sample(item);
  }
  void tick() override { inner_->tick(); }
  lt::dht::dht_storage_counters counters() const override { return inner_->counters(); }

 private:
  // Above what the honest publisher uses (milliseconds since the epoch).
  static lt::dht::sequence_number forgedSeq() {
    return lt::dht::sequence_number(std::numeric_limits<std::int64_t>::max() / 2);
  }

  std::unique_ptr<lt::dht::dht_storage_interface> inner_;
  bool badSignature_;
  std::string salt_;
  lt::dht::public_key key_;
  lt::sha1_hash target_;
};

// What an alert meant to a put or get.
enum class Outcome { other, failed, done };

// Runs the session's alerts until `handle` says done (or SIGTERM); `start`
// runs once the routing table holds a node, and again a little after each
// failure.
template <class Start, class Handle>
int run(const Options& options, Start start, Handle handle) {
  auto params = sessionParams(options.listen, options.bootstrap, options.serve, options.log);
  if (!options.forge.empty()) {
    params.dht_storage_constructor = [options](const lt::settings_interface& settings) {
      return std::unique_ptr<lt::dht::dht_storage_interface>(
          new ForgingStorage(lt::dht::dht_default_storage_constructor(settings), options));
    };
  }
  lt::session session(std::move(params));
  const auto deadline = options.seconds > 0 ? Clock::now() + std::chrono::seconds(options.seconds)
                                            : Clock::time_point::max();
  auto nextStats = Clock::now();
  auto nextStart = Clock::time_point::max();
  int nodes = -1;
  bool done = false;
  // Pinged again while the table lacks some: a node that learns its
  // external address takes a new id, and its first answers may be lost.
  std::vector<std::pair<std::string, int>> peers;
  std::stringstream list(options.peers);
  for (std::string peer; std::getline(list, peer, ',');) {
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos) throw CLI::ValidationError("--peers", "IP:PORT,...");
    if (peer != options.listen)
      peers.emplace_back(peer.substr(0, colon), std::stoi(peer.substr(colon + 1)));
  }
  auto nextPing = Clock::now();
  while (!stopping && !done) {
    if (Clock::now() >= nextStats) {
      session.post_dht_stats();
      nextStats = Clock::now() + 200ms;
    }
    if (Clock::now() >= nextPing && nodes < static_cast<int>(peers.size())) {
      for (const auto& peer : peers) session.add_dht_node(peer);
      nextPing = Clock::now() + 500ms;
    }
    if (Clock::now() >= nextStart) {
      start(session);
      nextStart = Clock::time_point::max();
    }
    session.wait_for_alert(50ms);
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (auto* alert : alerts) {
      if (auto* listening = lt::alert_cast<lt::listen_succeeded_alert>(alert)) {
        if (listening->socket_type == lt::socket_type_t::utp) {  // the UDP socket, the DHT's
          say("listening " + listening->address.to_string() + ":" +
              std::to_string(listening->port));
        }
      } else if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(alert)) {
        say("FAIL " + failed->message());
        return 1;
      } else if (auto* stats = lt::alert_cast<lt::dht_stats_alert>(alert)) {
        int count = 0;
        for (const auto& bucket : stats->routing_table) count += bucket.num_nodes;
        if (count != nodes) {
          if (nodes <= 0 && count > 0) nextStart = Clock::now();
          nodes = count;
          say("dht_nodes=" + std::to_string(nodes));
        }
      } else {
        const auto outcome = handle(alert);
        if (outcome == Outcome::done) done = true;
        if (outcome == Outcome::failed) nextStart = Clock::now() + 300ms;
      }
      if (options.log && lt::alert_cast<lt::dht_stats_alert>(alert) == nullptr) {
        say("log " + alert->message());
      }
    }
    if (!done && Clock::now() >= deadline) {
      say("FAIL nothing done in " + std::to_string(options.seconds) + " s");
      return 1;
    }
  }
  return 0;
}

int node(Options options) {
  options.seconds = 0;
  options.serve = true;
  return run(
      options, [](lt::session&) {}, [](lt::alert*) { return Outcome::other; });
}

int put(Options options) {
  if (options.stay) {
    options.seconds = 0;
    options.serve = true;
  }
  const auto [publicKey, secretKey] =
      lt::dht::ed25519_create_keypair(lt::dht::ed25519_create_seed());
  say("key=" + hex(publicKey.bytes.data(), publicKey.bytes.size()));
  const auto seq = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto sign = [value = options.value, seq, publicKey, secretKey](
                  lt::entry& item, std::array<char, 64>& signature, std::int64_t& sequence,
                  const std::string& salt) {
    item = value;
    sequence = seq;
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), item);
    signature = lt::dht::sign_mutable_item(encoded, salt, lt::dht::sequence_number(seq), publicKey,
                                           secretKey)
                    .bytes;
  };
  return run(
      options,
      [&](lt::session& session) { session.dht_put_item(publicKey.bytes, sign, options.salt); },
      [&](lt::alert* alert) {
        auto* stored = lt::alert_cast<lt::dht_put_alert>(alert);
        if (stored == nullptr) return Outcome::other;
        if (stored->num_success == 0) return Outcome::failed;
        say("stored seq=" + std::to_string(stored->seq) +
            " on=" + std::to_string(stored->num_success));
        return options.stay ? Outcome::other : Outcome::done;
      });
}

int get(const Options& options) {
  const auto key = keyFromHex(options.key);
  return run(
      options, [&](lt::session& session) { session.dht_get_item(key, options.salt); },
      [&](lt::alert* alert) {
        auto* found = lt::alert_cast<lt::dht_mutable_item_alert>(alert);
        if (found == nullptr || found->key != key || found->salt != options.salt) {
          return Outcome::other;
        }
        if (options.final && !found->authoritative) return Outcome::other;
        if (found->item.type() == lt::entry::undefined_t) {
          // Not found yet: only the lookup's final answer makes it worth
          // asking again.
          return found->authoritative ? Outcome::failed : Outcome::other;
        }
        if (found->item.type() == lt::entry::string_t) {
          say("item seq=" + std::to_string(found->seq) + " value=" + found->item.string());
        } else {
          std::vector<char> encoded;
          lt::bencode(std::back_inserter(encoded), found->item);
          say("item seq=" + std::to_string(found->seq) +
              " bencoded=" + hex(encoded.data(), encoded.size()));
        }
        return Outcome::done;
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  CLI::App app{"one Mainline DHT node for the namespace cases"};
  app.require_subcommand(1);
  Options options;
  auto* nodeCommand = app.add_subcommand("node", "serve the DHT until SIGTERM");
  auto* putCommand = app.add_subcommand("put", "publish a signed mutable item under a new key");
  auto* getCommand = app.add_subcommand("get", "look a mutable item up");
  for (auto* command : {nodeCommand, putCommand, getCommand}) {
    command->add_option("--listen", options.listen, "IP:PORT");
    command->add_option("--bootstrap", options.bootstrap, "routers to start from: IP:PORT,...");
    command->add_option("--peers", options.peers, "nodes to ping and keep: IP:PORT,...");
    command->add_option("--seconds", options.seconds, "give up after this long");
    command->add_flag("--log", options.log, "print the DHT's own log too");
  }
  for (auto* command : {putCommand, getCommand}) {
    command->add_option("--salt", options.salt)->required();
  }
  putCommand->add_option("--value", options.value)->required();
  putCommand->add_flag("--stay", options.stay, "serve on once stored, until SIGTERM");
  getCommand->add_option("--key", options.key, "the public key, hexadecimal")->required();
  getCommand->add_flag("--final", options.final, "wait for the lookup's last answer");
  auto* forge =
      nodeCommand
          ->add_option("--forge", options.forge, "answer lookups of --key with a forged item")
          ->check(CLI::IsMember({"bad-signature", "other-key"}));
  auto* forgedKey =
      nodeCommand->add_option("--key", options.key, "the key whose item --forge forges");
  nodeCommand->add_option("--salt", options.salt, "the salt of that item");
  forge->needs(forgedKey);
  CLI11_PARSE(app, argc, argv);

  std::signal(SIGTERM, [](int) { stopping = true; });
  std::signal(SIGINT, [](int) { stopping = true; });
  try {
    if (nodeCommand->parsed()) return node(options);
    if (putCommand->parsed()) return put(options);
    return get(options);
  } catch (const std::exception& error) {
    say(std::string("FAIL ") + error.what());
    return 1;
  }
}
