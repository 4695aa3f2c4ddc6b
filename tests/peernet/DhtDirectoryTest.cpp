/*
 * Runs real DHT directories against each other on loopback and checks that records can be
 * published, found, replaced and refused. openNode starts a directory whose store reports land in
 * a Stores object, so a test can wait until a record has reached a node before it looks it up.
 * openNetwork joins several such nodes, while FakeDhtNode replaces the network where a test needs
 * full control over the answers. Test bodies are coroutines run by Pool::blockOn, and the
 * directories, sockets and signals of a test share the strand of its coroutine.
 */
#include <gtest/gtest.h>

#include <PeerNet/detail/DhtDirectory.hpp>
#include <PeerNet/detail/GlobalDiscovery.hpp>
#include <PeerNet/detail/Signal.hpp>
#include <asio/detached.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/kademlia/ed25519.hpp>
#include <libtorrent/kademlia/item.hpp>

#include "peernet/Harness.hpp"
#include "peernet/RecordPrinter.hpp"
#include "support/TempDirectory.hpp"

// g++ 12 reports coroutine frames of inlined lambdas as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace peernet::test {
namespace {

namespace lt = libtorrent;
using namespace std::chrono_literals;
using asio::ip::udp;
using detail::AddressRecord;
using detail::DhtDirectory;

udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// The host:port form in which bootstrap nodes are given.
std::string loopbackNode(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Every store a directory reports, for a test to wait on.
struct Stores {
  explicit Stores(asio::any_io_executor strand) : signal(strand) {}
  // Pairs of sequence number and count of nodes reached, in the order reported. Entries are only
  // added, so an index taken earlier stays valid as a starting point for next().
  std::vector<std::pair<std::int64_t, int>> seen;
  detail::Signal signal;

  // The first store reported from `from` on (an index into `seen`) that
  // reached a node. Stores of records since replaced are not reported.
  asio::awaitable<void> next(std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Looks through the list before waiting, so a store reported before the call is not missed.
      // Reports with a count of 0 are passed over, and the scan is repeated after each wake-up.
      for (auto i = from; i < seen.size(); ++i)
        if (seen[i].second > 0) co_return;
      co_await signal.wait(deadline);
    }
    // Records a failure but does not stop the test: the coroutine returns normally and its caller
    // goes on.
    ADD_FAILURE() << "no store reached a node";
  }
};

// The Stores object lives on the heap because the directory's callback keeps a plain pointer to
// it. Moving an Opened, as when the vector of nodes grows, leaves that pointer valid.
struct Opened {
  std::shared_ptr<DhtDirectory> dht;
  std::unique_ptr<Stores> stores;
};

// Parameters are taken by value because an awaitable starts only when awaited: callers create it
// in one statement and await it in the next, when temporaries passed by reference would be gone.
// Address, bootstrap list, state path, log and store callback in o are overwritten; other options,
// such as askAgainAfter, pass through.
asio::awaitable<Opened> openNode(SecretKey key, std::vector<std::string> bootstrap,
                                 std::string statePath = {}, LogHook log = {},
                                 DhtDirectory::Options o = {}) {
  auto strand = co_await asio::this_coro::executor;
  auto stores = std::make_unique<Stores>(strand);
  o.listenAddress = "127.0.0.1";
  o.bootstrap = std::move(bootstrap);
  o.statePath = std::move(statePath);
  o.log = std::move(log);
  // With DHT_DEBUG set in the environment, a node without a log hook of its own writes its log to
  // stderr.
  if (!o.log && std::getenv("DHT_DEBUG"))
    o.log = [](LogLevel, std::string_view l) { std::cerr << "log: " << l << "\n"; };
  // Adds the entry first and notifies second, so that a waiter woken by the signal finds it in
  // seen.
  o.stored = [s = stores.get()](std::int64_t seq, int nodes) {
    s->seen.emplace_back(seq, nodes);
    s->signal.notify();
  };
  auto opening = DhtDirectory::open(strand, key, std::move(o));
  auto dht = co_await std::move(opening);
  co_return Opened{std::move(dht), std::move(stores)};
}

// Ports are chosen when the nodes open, so the list can be made only from nodes already running.
std::vector<std::string> everyNode(const std::vector<Opened>& nodes) {
  std::vector<std::string> out;
  for (auto& n : nodes) out.push_back(loopbackNode(n.dht->port()));
  return out;
}

// A few nodes on loopback that know each other.
asio::awaitable<std::vector<Opened>> openNetwork(std::vector<SecretKey> keys) {
  std::vector<Opened> nodes;
  // keys must not be empty, or at() throws. The first node has nobody to start from and gets no
  // bootstrap list. Later ones are added in order, so nodes[i] always belongs to keys[i], which
  // the tests rely on to know whose record to ask for.
  auto first = openNode(keys.at(0), {});
  nodes.push_back(co_await std::move(first));
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // Each starts from all before it: on loopback a routing table fills
    // only as libtorrent pings, seconds later, and a lookup that starts
    // from every node reaches every record at once.
    auto next = openNode(keys[i], everyNode(nodes));
    nodes.push_back(co_await std::move(next));
  }
  co_return nodes;
}

// The DHT node id a saved state holds, empty if none.
std::string savedNodeId(const std::string& path) {
  // A missing file needs no check of its own: it reads as empty data, which does not decode, and
  // the result is an empty string.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  lt::error_code ec;
  // The decoded nodes point into data and do not copy it, so data has to live until the id is
  // copied into the returned string.
  auto state = lt::bdecode(data, ec);
  if (ec || state.type() != lt::bdecode_node::dict_t) return {};
  // If the key is absent this is a node of no type, on which a further lookup is not allowed.
  // Hence the type check before node-id is searched.
  auto dht = state.dict_find_dict("dht state");
  auto ids =
      dht.type() == lt::bdecode_node::dict_t ? dht.dict_find_list("node-id") : lt::bdecode_node();
  if (ids.type() != lt::bdecode_node::list_t || ids.list_size() == 0) return {};
  auto id = ids.list_string_value_at(0);
  return {id.data(), id.size()};
}

void closeAll(std::vector<Opened>& nodes) {
  for (auto& n : nodes) n.dht->close();
}

// Follows one record through its life: published by node 1, found from node 3, replaced, then
// found in its new form from nodes 2 and 3. After that come a lookup for an unknown key and a
// restart with saved state.
TEST(DhtDirectoryTest, FindsARecordByNodeIdAndANewerOneReplacesIt) {
  Pool pool;
  vesk::TempDirectory dir;
  auto statePath = (dir.path() / "dht-state").string();
  auto run = [&]() -> asio::awaitable<void> {
    std::vector<SecretKey> keys;
    for (int i = 0; i < 4; ++i) keys.push_back(SecretKey::generate());
    auto opening = openNetwork(keys);
    auto nodes = co_await std::move(opening);
    auto& publisher = nodes[1];
    auto owner = keys[1].publicKey();

    AddressRecord first{{ep("192.0.2.1", 4433)}, {}, {}};
    publisher.dht->publish(first);
    // Publishing only starts the store. Without waiting here, the lookup could run before any node
    // holds the record.
    auto storing = publisher.stores->next(0);
    co_await std::move(storing);
    auto looking = nodes[3].dht->lookup(owner, 10s);
    EXPECT_EQ(co_await std::move(looking), first);

    AddressRecord second{{ep("192.0.2.2", 4433), ep("2001:db8::2", 4433)},
                         {ep("198.51.100.9", 50000)},
                         "turn.example.net:3478"};
    // Taken before the second publish. If seen holds one entry, mark is 1 and next() ignores entry
    // 0, the first record's store, which would otherwise end the wait at once.
    auto mark = publisher.stores->seen.size();
    publisher.dht->publish(second);
    auto storingAgain = publisher.stores->next(mark);
    co_await std::move(storingAgain);
    for (int from : {2, 3}) {
      auto again = nodes[from].dht->lookup(owner, 10s);
      EXPECT_EQ(co_await std::move(again), second) << "looked up from node " << from;
    }
    // A node nobody published finishes the lookup empty-handed, well before
    // its timeout.
    auto start = std::chrono::steady_clock::now();
    // The limit of 25 seconds lies below the 30 of the timeout, so the check passes only if the
    // lookup ends because it ran out of nodes to ask, not because the timer fired.
    auto missing = nodes[2].dht->lookup(SecretKey::generate().publicKey(), 30s);
    EXPECT_EQ(co_await std::move(missing), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

    // A restarted node takes up the state it kept: the same DHT node id
    // (a node on loopback keeps no routing table to save).
    auto keeper = SecretKey::generate();
    auto keeping = openNode(keeper, everyNode(nodes), statePath);
    auto kept = co_await std::move(keeping);
    auto filling = kept.dht->lookup(owner, 10s);
    EXPECT_EQ(co_await std::move(filling), second);
    // The state file is read right after this call with nothing awaited in between, so close()
    // must have written it by the time it returns.
    kept.dht->close();
    auto firstState = savedNodeId(statePath);
    // Needed for the comparison after the restart: if no state were saved, both ids would be empty
    // and would count as equal.
    EXPECT_FALSE(firstState.empty());
    auto restarting = openNode(keeper, everyNode(nodes), statePath);
    auto restarted = co_await std::move(restarting);
    auto fromRestarted = restarted.dht->lookup(owner, 10s);
    EXPECT_EQ(co_await std::move(fromRestarted), second);
    restarted.dht->close();
    EXPECT_EQ(savedNodeId(statePath), firstState);
    closeAll(nodes);
  };
  // The coroutine reaches its captures through the lambda object, not through copies of its own.
  // That is why run is a named variable that outlives the call.
  pool.blockOn(run());
}

TEST(DhtDirectoryTest, ALookupWithNoAnswerEndsAtItsTimeoutOrAtClose) {
  Pool pool;
  auto run = [&]() -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    // A bootstrap node that never answers.
    udp::socket silent(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The socket is bound to port 0, so the system picks a free port, and it is never read:
    // queries arrive there and stay unanswered.
    auto opening = openNode(SecretKey::generate(), {loopbackNode(silent.local_endpoint().port())});
    auto node = co_await std::move(opening);
    // With its only node silent, the lookup has nothing but its own timeout of 300 ms to end it.
    auto looking = node.dht->lookup(SecretKey::generate().publicKey(), 300ms);
    EXPECT_EQ(co_await std::move(looking), std::nullopt);

    detail::Signal done(strand);
    bool finished = false;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          // The 600 seconds are far more than the 10 the test waits below, so if this lookup
          // finishes in time, close() ended it and not its timer.
          auto pending = node.dht->lookup(SecretKey::generate().publicKey(), 600s);
          EXPECT_EQ(co_await std::move(pending), std::nullopt);
          // Set before the signal, as the waiting loop tests this flag each time it wakes.
          finished = true;
          done.notify();
        },
        asio::detached);
    node.dht->close();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < deadline) co_await done.wait(deadline);
    EXPECT_TRUE(finished);
  };
  pool.blockOn(run());
}

// Here the record is not published by the test but by GlobalDiscovery, which gets its addresses
// through a callback and opens a directory of its own from settings.dht. The three nodes of the
// network only store the record and answer lookups.
TEST(DhtDirectoryTest, TheEndpointsRecordFollowsItsAddresses) {
  Pool pool;
  std::vector<LocalAddress> current = {{LocalAddress::Kind::local, ep("192.0.2.1", 4433), {}}};
  LocalAddress reflexive{LocalAddress::Kind::reflexive, ep("203.0.113.9", 5000),
                         "stun.example:3478"};
  AddressRecord before{{ep("192.0.2.1", 4433)}, {}, {}};
  // The reflexive address is added to current last yet expected first, because the record puts
  // addresses useful to distant peers ahead of local ones.
  AddressRecord after{{ep("203.0.113.9", 5000), ep("192.0.2.1", 4433)}, {}, {}};
  auto run = [&]() -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    auto opening =
        openNetwork({SecretKey::generate(), SecretKey::generate(), SecretKey::generate()});
    auto nodes = co_await std::move(opening);
    auto key = SecretKey::generate();
    Stores stores(strand);
    detail::GlobalDiscovery::Settings settings;
    settings.dht.listenAddress = "127.0.0.1";
    settings.dht.bootstrap = everyNode(nodes);
    // Does what openNode sets up for its own nodes, so that next() can wait on the stores of this
    // directory as well.
    settings.dht.stored = [&](std::int64_t seq, int nodes) {
      stores.seen.emplace_back(seq, nodes);
      stores.signal.notify();
    };
    // The first callback returns a copy of current at the time of the call, so a later change to
    // the vector is seen when the addresses are next asked for. Found records are of no interest
    // here, hence the empty second callback.
    auto global = detail::GlobalDiscovery::start(
        strand, key, settings, [&] { return current; },
        [](const NodeId&, const std::optional<AddressRecord>&) {});
    auto storing = stores.next(0);
    co_await std::move(storing);
    auto looking = nodes[2].dht->lookup(key.publicKey(), 10s);
    EXPECT_EQ(co_await std::move(looking), before);

    // Changed addresses are published at once.
    current.push_back(reflexive);
    // As before, the mark keeps the first record's store from satisfying the wait for the second.
    auto mark = stores.seen.size();
    global->addressesChanged();
    auto storingAgain = stores.next(mark);
    co_await std::move(storingAgain);
    // Asked from a node that has not looked up this key before, so the answer cannot come from its
    // own earlier lookup.
    auto again = nodes[1].dht->lookup(key.publicKey(), 10s);
    EXPECT_EQ(co_await std::move(again), after);
    global->close();
    closeAll(nodes);
  };
  pool.blockOn(run());
}

// The only DHT node a directory knows, answering every query itself and
// every `get` with the item it is given, whatever was asked.
class FakeDhtNode {
 public:
  // Port 0 lets the system choose, and port() tells what it chose. The object answers nothing
  // until serve() is called.
  explicit FakeDhtNode(asio::any_io_executor strand)
      : socket_(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // DHT node ids are 20 bytes long; the value itself does not matter here.
    id_.assign(20, '\x5a');
  }

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // Counts the get queries received, which tells a test whether a lookup asked this node at all.
  int gets() const { return gets_; }

  // The item is set before the loop is started, so the first answer already carries it. The loop
  // works on the members of this object, which must stay alive while it runs.
  void serve(lt::entry item) {
    item_ = std::move(item);
    asio::co_spawn(socket_.get_executor(), loop(), asio::detached);
  }
  // From now on, on the strand.
  void change(lt::entry item) { item_ = std::move(item); }
  // Names `other` as a closer node in every answer, which the asker then
  // queries too.
  void refer(const udp::endpoint& other) {
    // Builds the compact form of a node: 20 bytes of id, 4 of address, 2 of port with the high
    // byte first, 26 in all. Port 50000 is 0xc350 and gives the bytes c3 and 50. An IPv6 endpoint
    // makes to_v4() throw. A second call replaces the node named before.
    auto ip = other.address().to_v4().to_bytes();
    nodes_.assign(20, '\x3c');
    nodes_.append(ip.begin(), ip.end());
    nodes_ += char(other.port() >> 8);
    nodes_ += char(other.port() & 0xff);
  }

  void close() {
    // The overload with an error code does not throw. Closing cancels the receive under way, which
    // is what ends loop().
    std::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::awaitable<void> loop() {
    std::array<char, 2048> buffer;
    for (;;) {
      udp::endpoint from;
      // as_tuple hands back the error as a value instead of throwing it, so one failed receive
      // does not end the coroutine.
      auto [ec, n] = co_await socket_.async_receive_from(
          asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      // An aborted receive or a closed socket ends the loop; any other receive error is skipped
      // and the next datagram awaited.
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec) continue;
      lt::error_code bad;
      auto query = lt::bdecode({buffer.data(), std::ptrdiff_t(n)}, bad);
      // Only queries are answered. Replies, errors and data that does not decode are dropped
      // without a word.
      if (bad || query.type() != lt::bdecode_node::dict_t ||
          query.dict_find_string_value("y") != "q")
        continue;
      lt::entry reply(lt::entry::dictionary_t);
      // The transaction id is sent back unchanged, as the asker matches a reply to its query by
      // it. It is copied because the query only points into the receive buffer.
      reply["t"] = std::string(query.dict_find_string_value("t"));
      reply["y"] = "r";
      auto& r = reply["r"];
      r["id"] = id_;
      r["nodes"] = nodes_;
      r["token"] = "tk";
      // Other queries get the plain answer with id, nodes and token. For a get, the fields of the
      // item are laid over it, so key, sequence number, signature and value stand beside them.
      if (query.dict_find_string_value("q") == "get") {
        ++gets_;
        for (auto& [k, v] : item_.dict()) r[k] = v;
      }
      std::string out;
      lt::bencode(std::back_inserter(out), reply);
      // A failed send is ignored; to the asker it looks like a datagram lost on the way.
      std::error_code sent;
      socket_.send_to(asio::buffer(out), from, 0, sent);
    }
  }

  udp::socket socket_;
  std::string id_;
  lt::entry item_;
  // Empty until refer() is called, so by default the answers name no further nodes.
  std::string nodes_;
  int gets_ = 0;
};

std::string str(const lt::dht::public_key& pk) { return {pk.bytes.begin(), pk.bytes.end()}; }

// The item as a DHT node returns it: key, sequence number, signature, value.
lt::entry itemReply(const SecretKey& signer, const lt::dht::public_key& claimed,
                    const std::string& value, bool flip, std::int64_t seq = 42) {
  // The item is signed with libtorrent's own functions and not with the code under test, so an
  // accepted item also shows that both agree on the signed form. The first 32 bytes of the secret
  // key serve as the seed, from which libtorrent derives the same key pair.
  std::array<char, 32> seed;
  std::memcpy(seed.data(), signer.bytes().data(), 32);
  auto [pk, sk] = lt::dht::ed25519_create_keypair(seed);
  auto sig = lt::dht::sign_mutable_item(value, std::string(detail::kAddressRecordSalt),
                                        lt::dht::sequence_number(seq), pk, sk);
  // Done after signing, so that the signature no longer fits the rest of the item.
  if (flip) sig.bytes[3] ^= 0x20;
  lt::entry e(lt::entry::dictionary_t);
  // The claimed key may differ from the one that signed, which is how a case passes off a
  // stranger's signature as the owner's.
  e["k"] = str(claimed);
  e["seq"] = seq;
  e["sig"] = std::string(sig.bytes.begin(), sig.bytes.end());
  // The value is already bencoded, so it is decoded before it goes in. Stored as text, it would be
  // sent as a string and not as the dictionary that was signed, and the signature would not match.
  e["v"] = lt::bdecode(value);
  return e;
}

TEST(DhtDirectoryTest, IgnoresItemsNotSignedByTheNodeAskedFor) {
  auto owner = SecretKey::generate();
  auto stranger = SecretKey::generate();
  // Copies the 32 bytes of the public key into libtorrent's own type, which itemReply takes.
  auto ownerKey = [&] {
    lt::dht::public_key pk;
    std::memcpy(pk.bytes.data(), owner.publicKey().bytes().data(), 32);
    return pk;
  }();
  auto strangerKey = [&] {
    lt::dht::public_key pk;
    std::memcpy(pk.bytes.data(), stranger.publicKey().bytes().data(), 32);
    return pk;
  }();
  AddressRecord record{{ep("192.0.2.7", 4433)}, {}, {}};
  auto value = detail::encodeAddressRecord(record);
  struct Case {
    const char* what;
    lt::entry item;
    bool accepted;
  };
  // Only the first item is both signed by the owner and named as the owner's. The last one is
  // validly signed, but belongs to a different key than the one looked up.
  const Case cases[] = {
      {"signed by the node", itemReply(owner, ownerKey, value, false), true},
      {"a flipped signature bit", itemReply(owner, ownerKey, value, true), false},
      {"signed by another key", itemReply(stranger, ownerKey, value, false), false},
      {"the other key's own item", itemReply(stranger, strangerKey, value, false), false},
  };
  // Each case gets a new pool, fake and directory, so nothing learned from one answer carries over
  // to the next.
  for (const auto& c : cases) {
    Pool pool;
    std::atomic<int> ourDrops = 0;
    auto run = [&]() -> asio::awaitable<void> {
      auto strand = co_await asio::this_coro::executor;
      FakeDhtNode fake(strand);
      fake.serve(c.item);
      auto opening = openNode(SecretKey::generate(), {loopbackNode(fake.port())}, {},
                              [&](LogLevel, std::string_view line) {
                                // Matches the wording of a log line. The count goes only into the
                                // printed summary, so a change to that wording alters the output
                                // but not the outcome of the test.
                                if (line.find("wrongly signed") != std::string_view::npos)
                                  ++ourDrops;
                              });
      auto node = co_await std::move(opening);
      // On a loaded machine libtorrent may end a lookup before it has asked
      // its only node (still bootstrapping from it): asked again then, so
      // that the verdict is on an answer the fake gave.
      std::optional<AddressRecord> found;
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto looking = node.dht->lookup(owner.publicKey(), 10s);
        found = co_await std::move(looking);
        if (fake.gets() > 0) break;
      }
      // Gives the refused cases their meaning: a lookup that never reached the fake would also
      // find nothing and would look like a correct refusal.
      EXPECT_GT(fake.gets(), 0) << c.what;
      if (c.accepted)
        EXPECT_EQ(found, record) << c.what;
      else
        EXPECT_EQ(found, std::nullopt) << c.what;
      node.dht->close();
      fake.close();
    };
    pool.blockOn(run());
    // Whether libtorrent dropped the item before we saw it, for the record.
    std::cout << c.what << ": " << (ourDrops ? "dropped by our check" : "not seen by our check")
              << "\n";
  }
}

// A node that never answers keeps a lookup open: a later lookup does not
// wait on that one, it asks again and finds what was published meanwhile
// (the new addresses of a node that restarted).
TEST(DhtDirectoryTest, ALookupKeptOpenByASilentNodeIsAskedAgainLater) {
  auto owner = SecretKey::generate();
  lt::dht::public_key ownerKey;
  std::memcpy(ownerKey.bytes.data(), owner.publicKey().bytes().data(), 32);
  AddressRecord before{{ep("192.0.2.7", 4433)}, {}, {}};
  AddressRecord after{{ep("192.0.2.8", 4433)}, {ep("198.51.100.9", 50000)}, {}};
  Pool pool;
  auto run = [&]() -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    udp::socket silent(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    FakeDhtNode fake(strand);
    // Sends the directory on to the silent socket as a closer node. Set before serve(), so that
    // the first answer already names it and the lookup stays open waiting for it.
    fake.refer(silent.local_endpoint());
    fake.serve(itemReply(owner, ownerKey, detail::encodeAddressRecord(before), false, 42));
    DhtDirectory::Options o;
    // No waiting time before a key is asked for again, so the second lookup below may query at
    // once although the first may still be open.
    o.askAgainAfter = std::chrono::milliseconds(0);
    auto opening = openNode(SecretKey::generate(), {loopbackNode(fake.port())}, {}, {}, o);
    auto node = co_await std::move(opening);
    std::optional<AddressRecord> found;
    // Repeated for the same reason as above: a lookup may end before its only node was asked. It
    // stops at the first record found.
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
      auto looking = node.dht->lookup(owner.publicKey(), 10s);
      found = co_await std::move(looking);
    }
    EXPECT_EQ(found, before);
    // Remembered before the second lookup, to tell its queries from the earlier ones.
    auto asked = fake.gets();
    // The sequence number rises from 42 to 43, which marks this item as newer than the one already
    // seen.
    fake.change(itemReply(owner, ownerKey, detail::encodeAddressRecord(after), false, 43));
    auto again = node.dht->lookup(owner.publicKey(), 10s);
    EXPECT_EQ(co_await std::move(again), after);
    // A higher count shows that the new record came from a fresh query and not from the lookup
    // still open.
    EXPECT_GT(fake.gets(), asked);
    node.dht->close();
    fake.close();
  };
  pool.blockOn(run());
}

}  // namespace
}  // namespace peernet::test
