// Runs `vesk daemon` twice on loopback, with separate state directories, and
// the client commands against them, as a user would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <VeskKit/PairingCode.hpp>
#include <VeskKit/Sha256.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DaemonProcess.hpp"
#include "ProgramRun.hpp"
#include "desktop/MockNotificationServer.hpp"
#include "relay/Coturn.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Each device name stands for a state directory under `dir_`, and a client command reaches the
// daemon started with the same name. All daemons and clients of a test share one runtime
// directory. The daemons are child processes held as locals of the test body, so they are stopped
// before the fixture goes away.
class DaemonProgramTest : public ::testing::Test {
 protected:
  // The runtime directory short, as a real one is: socket paths are short.
  DaemonProgramTest() {
    // `mkdtemp` fills in the X's in place, so this has to be a writable array.
    char name[] = "/tmp/vesk-run-XXXXXX";
    runtimeDir_ = ::mkdtemp(name);
  }
  // An error while removing is dropped, since an exception must not leave a destructor.
  ~DaemonProgramTest() override {
    std::error_code ignored;
    fs::remove_all(runtimeDir_, ignored);
  }

  // `device` selects the state directory and so the daemon addressed. The line is run as shell
  // text, so arguments with special characters need quotes from the caller.
  ProgramRun vesk(const std::string& device, const std::string& arguments) {
    return runCommand("XDG_RUNTIME_DIR=" + runtimeDir_.string() + " " + VESK_PROGRAM +
                          " --state-dir " + (dir_.path() / device).string() + " " + arguments +
                          " </dev/null",
                      dir_.path() / "stderr");
  }

  // A failed command is recorded without ending the test. Unparsable output becomes a discarded
  // value, on which a later `at` throws.
  nlohmann::json json(const std::string& device, const std::string& arguments) {
    auto run = vesk(device, arguments);
    EXPECT_EQ(run.status, 0) << arguments << ": " << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  // The destination is always `<device>-received`, which the tests rely on when they look for a
  // file. The check is non-fatal, so a test that cannot go on without the daemon must check
  // `running()` again.
  std::unique_ptr<DaemonProcess> startDaemon(const std::string& device, const std::string& owner,
                                             const std::string& busAddress = {}) {
    // The constructor returns once the daemon has logged that it runs, or once its log has ended,
    // so commands can follow at once.
    auto daemon = std::make_unique<DaemonProcess>(
        dir_.path() / device, dir_.path() / (device + "-received"), owner, runtimeDir_, busAddress);
    EXPECT_TRUE(daemon->running()) << daemon->log();
    return daemon;
  }

  // The loopback address the daemon of `device` listens on.
  std::string address(const std::string& device) {
    // The daemon binds to port 0 and the system picks the port, so the address has to be asked for
    // at run time.
    auto status = json(device, "status --json");
    for (const auto& a : status.at("addresses")) {
      if (a.get<std::string>().starts_with("127.0.0.1:")) return a.get<std::string>();
    }
    // `ADD_FAILURE` rather than a fatal macro, which a function returning a value cannot use.
    ADD_FAILURE() << "no loopback address";
    return {};
  }

  // Pairs b with a through a's link; returns the link.
  std::string pair() {
    // The link comes from a, and `--addr` tells b where a listens right now. Needs both daemons
    // running; the returned link is spent afterwards, which one test uses on purpose.
    auto link = json("a", "link --json").at("url").get<std::string>();
    auto run = vesk("b", "pair '" + link + "' --addr " + address("a"));
    EXPECT_EQ(run.status, 0) << run.err;
    return link;
  }

  fs::path writeFile(const std::string& name, std::size_t size) {
    auto path = dir_.path() / name;
    std::ofstream out(path, std::ios::binary);
    // A fixed pattern that varies with the position, so misplaced data changes the hash: bytes 0,
    // 1 and 2 are 0, 247 (7919 >> 5) and 238 (15838 >> 5 = 494, less 256). The stream closes on
    // return, so the file is complete when the caller gets the path.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7919) >> 5));
    return path;
  }

  static std::string sha256(const fs::path& path) {
    // Reads the whole file into memory before hashing it. A file that cannot be opened reads as
    // empty.
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    Sha256 hash;
    hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return hash.finalizeHex();
  }

  TempDirectory dir_;
  fs::path runtimeDir_;
};

TEST_F(DaemonProgramTest, WithoutADaemonEveryClientCommandSaysSoAndExits2) {
  // Some of these arguments name a transfer or contact that does not exist, yet the expected error
  // is about the daemon: its absence is reported first. Exit status 2 sets this case apart from
  // the 1 given for wrong input.
  for (const char* command : {"status", "contacts --json", "link", "transfers", "accept ABCD",
                              "send Ann /etc/hostname"}) {
    auto run = vesk("a", command);
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_EQ(run.err, "vesk: no daemon is running for " + (dir_.path() / "a").string() +
                           " (start one with `vesk daemon`)\n")
        << command;
    EXPECT_TRUE(run.out.empty()) << command;
  }
}

TEST_F(DaemonProgramTest, TwoDaemonsPairThroughALinkAndSendAFile) {
  auto ann = startDaemon("a", "Ann");
  auto bob = startDaemon("b", "Bob");
  ASSERT_TRUE(ann->running() && bob->running());

  auto link = vesk("a", "link --no-qr");
  ASSERT_EQ(link.status, 0) << link.err;
  // Cuts the URL out of the printed text, from its scheme to the end of that line. Were there no
  // link, `find` would give `npos` and `substr` would throw, failing the test.
  auto url = link.out.substr(link.out.find("vesk://"));
  url = url.substr(0, url.find('\n'));
  EXPECT_NO_THROW(PairingCode::fromUrl(url));
  EXPECT_NE(link.out.find("expires:"), std::string::npos);
  // A link still valid is shown again.
  EXPECT_EQ(json("a", "link --json").at("url"), url);

  auto paired = vesk("b", "pair '" + url + "' --addr " + address("a"));
  ASSERT_EQ(paired.status, 0) << paired.err;
  // Seventeen characters reach up to and including the bracket; what stands inside it is left
  // unchecked.
  EXPECT_EQ(paired.out.substr(0, 17), "paired with Ann (");

  auto contacts = json("b", "contacts --json");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].at("name"), "Ann");
  // Pairing works both ways: b stores a's real node id, and a lists Bob without having run a
  // command of its own for it.
  EXPECT_EQ(contacts[0].at("nodeId"), json("a", "status --json").at("nodeId"));
  EXPECT_EQ(json("a", "contacts --json")[0].at("name"), "Bob");

  // Larger than the auto-accept limit would prompt; this one is accepted at once.
  auto file = writeFile("report.bin", 3 * 1024 * 1024 + 17);
  // The contact is called "Ann", so `ann` also checks that case does not matter. `--wait` returns
  // when the transfer has ended, which makes the status in the output final.
  auto sent = vesk("b", "send ann " + file.string() + " --wait --json");
  ASSERT_EQ(sent.status, 0) << sent.err << sent.out;
  auto result = nlohmann::json::parse(sent.out);
  ASSERT_EQ(result.at("transfers").size(), 1u);
  auto record = result.at("transfers")[0];
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("direction"), "sending");
  EXPECT_EQ(record.at("fileName"), "report.bin");
  EXPECT_EQ(record.at("size"), 3 * 1024 * 1024 + 17);

  auto received = json("a", "transfers --json");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("direction"), "receiving");
  EXPECT_EQ(received[0].at("status"), "completed");
  // Both sides know the transfer by the same id.
  EXPECT_EQ(received[0].at("id"), record.at("id"));
  // The `url` field holds a plain file path here, so it can be compared and opened directly.
  fs::path landed = received[0].at("url").get<std::string>();
  EXPECT_EQ(landed.parent_path(), dir_.path() / "a-received");
  EXPECT_EQ(sha256(landed), sha256(file));

  auto status = json("a", "status --json");
  EXPECT_EQ(status.at("version"), "0.1.0-scaffold");
  EXPECT_EQ(status.at("contacts"), 1);
  EXPECT_EQ(status.at("owner"), "Ann");

  // Piped, --wait prints plain lines, no bars.
  auto plain = vesk("b", "send Ann " + file.string() + " --wait");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("report.bin to Ann: completed"), std::string::npos) << plain.out;
  // An escape sequence for colours or cursor movement would begin with these two characters.
  EXPECT_EQ(plain.out.find("\033["), std::string::npos);

  // The second daemon for a state directory refuses to start.
  DaemonProcess again(dir_.path() / "a", dir_.path() / "x", "Ann", runtimeDir_);
  // The log ended before the line that says the daemon runs. The first daemon must still be up at
  // this point, or there would be nothing to collide with.
  EXPECT_FALSE(again.running());
  EXPECT_NE(again.log().find("a daemon is already running for this state directory"),
            std::string::npos)
      << again.log();

  // `stop` reads the log to its end before it returns, so the closing line can be looked for only
  // after this call.
  EXPECT_EQ(ann->stop(), 0);
  EXPECT_NE(ann->log().find("vesk daemon: stopped"), std::string::npos) << ann->log();
  EXPECT_EQ(vesk("a", "status").status, 2);
}

TEST_F(DaemonProgramTest, TheConfigurationIsCheckedAtStartAndFlagsOverrideIt) {
  fs::create_directories(dir_.path() / "a");
  auto file = dir_.path() / "a" / "daemon.json";
  // All daemons of this test share one state directory, so each reads whatever `daemon.json` holds
  // when it starts.
  auto daemon = [&](std::vector<std::string> flags) {
    return std::make_unique<DaemonProcess>(dir_.path() / "a", dir_.path() / "a-received", "Ann",
                                           runtimeDir_, "", flags);
  };

  // A file the daemon cannot use stops it before it binds, naming the key.
  std::ofstream(file) << R"({"relay": "off"})";
  auto refused = daemon({});
  EXPECT_FALSE(refused->running());
  EXPECT_EQ(refused->stop(), 1);
  // Compares the whole log, so the error has to be the one and only line written.
  EXPECT_EQ(refused->log(), "vesk: " + file.string() + ": relay: must be true or false\n");
  // The file in the state directory is still the bad one, but the error names `none.json`:
  // `--config` takes the place of the default file.
  auto missing = daemon({"--config", (dir_.path() / "none.json").string()});
  EXPECT_EQ(missing->stop(), 1);
  EXPECT_EQ(missing->log(), "vesk: " + (dir_.path() / "none.json").string() + ": no such file\n");

  // --relay wins over the file's "relay": false.
  std::ofstream(file, std::ios::trunc) << R"({"relay": false, "globalDiscovery": false})";
  // The file is valid by now, so the complaint can only come from the flag.
  auto badFlag = daemon({"--dht-bootstrap", "127.0.0.1"});
  EXPECT_EQ(badFlag->stop(), 1);
  EXPECT_EQ(badFlag->log(), "vesk: --dht-bootstrap 127.0.0.1: needs \":PORT\"\n");
  auto running = daemon({"--relay"});
  ASSERT_TRUE(running->running()) << running->log();
  // Reading up to this text brings `log()` far enough for the check below; text already read is
  // found as well.
  ASSERT_TRUE(running->waitForLine("port mapping off"));
  // The file's `globalDiscovery` still applies next to the flag, hence "global discovery off".
  // "port mapping off" comes from `--no-port-mapping`, which `DaemonProcess` passes to each
  // daemon.
  EXPECT_NE(running->log().find("beyond the local network: TURN none; STUN none; DHT bootstrap "
                                "none, port any (global discovery off); port mapping off"),
            std::string::npos)
      << running->log();

  // With no server and no mapping, the interfaces' addresses are all there is.
  auto status = json("a", "status --json");
  ASSERT_TRUE(status.contains("addressesByKind")) << status.dump();
  const auto& byKind = status.at("addressesByKind");
  std::vector<std::string> local;
  for (const auto& entry : byKind.at("local")) {
    local.push_back(entry.at("address").get<std::string>());
    EXPECT_TRUE(entry.at("via").is_null());
  }
  // The addresses under `local` must match the plain list in order as well as content.
  EXPECT_EQ(local, status.at("addresses").get<std::vector<std::string>>());
  EXPECT_FALSE(local.empty());
  for (const char* kind : {"mapped", "reflexive", "relay"}) {
    // A kind without addresses is present as an empty array, not left out, so a reader of the JSON
    // need not test for the key.
    EXPECT_EQ(byKind.at(kind), nlohmann::json::array()) << kind;
  }
  EXPECT_EQ(running->stop(), 0);
}

// What the DHT node saved of itself: the id it had, from the daemon's state
// directory (empty if there is none).
std::string savedDhtNodeId(const fs::path& state) {
  std::ifstream in(state / "dht-state", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is stored with its length in front, 7 for `node-id`. The result starts at the key and
  // takes in up to 48 characters, fewer if the file ends earlier; it is meant for comparing, not
  // for decoding.
  auto at = saved.find("7:node-id");
  return at == std::string::npos ? std::string() : saved.substr(at, 48);
}

// The DHT node keeps its id and routing table in the state directory: a
// restarted daemon goes on as the same node. Its bootstrap node is a socket
// of ours on loopback that never answers.
TEST_F(DaemonProgramTest, TheDhtNodeKeepsItsStateInTheStateDirectoryAcrossARestart) {
  // Stays open through both runs, so the port remains taken and packets sent to it are neither
  // answered nor rejected as unreachable.
  int bootstrap = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bootstrap, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  // The port was left at zero, so the system picks a free one; `getsockname` then reads it back,
  // in network byte order, for the flag.
  ASSERT_EQ(::bind(bootstrap, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(bootstrap, reinterpret_cast<sockaddr*>(&at), &length), 0);
  std::vector<std::string> flags = {"--dht-bootstrap",
                                    "127.0.0.1:" + std::to_string(ntohs(at.sin_port))};
  auto state = dir_.path() / "a";
  std::vector<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    // Declared inside the loop so that the first daemon is gone before the second takes over the
    // same state directory.
    DaemonProcess daemon(state, dir_.path() / "a-received", "Ann", runtimeDir_, "", flags);
    ASSERT_TRUE(daemon.running()) << daemon.log();
    ASSERT_TRUE(daemon.waitForLine("global discovery: DHT node on port")) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
    // Read only after `stop`, when the process has ended and writes no more.
    ids.push_back(savedDhtNodeId(state));
    // Without this check two missing ids would compare equal below and the test would pass for
    // nothing.
    ASSERT_FALSE(ids.back().empty()) << "run " << run << ": no DHT state in " << state;
  }
  EXPECT_EQ(ids[0], ids[1]);
  // No temporary file may remain beside the saved state after a normal stop.
  EXPECT_FALSE(fs::exists(state / "dht-state.tmp"));
  ::close(bootstrap);
}

// A coturn on loopback: the daemon given it by flags, with the password in a
// file of its own, shows its relayed and reflexive addresses with the server.
TEST_F(DaemonProgramTest, ATurnServerGivenByFlagsShowsInStatusAsRelayAndReflexiveAddresses) {
  peernet::test::Coturn turn(dir_.path());
  auto secret = dir_.path() / "turn-password";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // daemon starts. The newline must not count as part of the password, or the server would turn
  // the daemon down.
  std::ofstream(secret) << turn.password() << "\n";
  // Replaces the permissions with read and write for the owner alone (0600).
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  DaemonProcess daemon(
      dir_.path() / "a", dir_.path() / "a-received", "Ann", runtimeDir_, "",
      {"--turn", turn.user() + "@" + turn.name(), "--turn-password-file", secret.string()});
  ASSERT_TRUE(daemon.running()) << daemon.log();
  // The two awaited lines may come in either order, since `waitForLine` searches all the text read
  // so far.
  ASSERT_TRUE(daemon.waitForLine(": allocated ")) << daemon.log() << turn.log();
  ASSERT_TRUE(daemon.waitForLine(" sees us at ")) << daemon.log() << turn.log();

  // The addresses are listed as the log line is written; a status a moment
  // later has them.
  nlohmann::json byKind;
  // Asks at most 50 times, and each round runs a client process, which spaces the attempts. If the
  // addresses never show up, the checks after the loop fail and print the last answer.
  for (int attempt = 0; attempt < 50; ++attempt) {
    byKind = json("a", "status --json").at("addressesByKind");
    if (!byKind.at("relay").empty() && !byKind.at("reflexive").empty()) break;
  }
  ASSERT_EQ(byKind.at("relay").size(), 1u) << byKind.dump();
  EXPECT_EQ(byKind.at("relay")[0].at("via"), turn.name());
  EXPECT_TRUE(byKind.at("relay")[0].at("address").get<std::string>().starts_with("127.0.0.1:"));
  ASSERT_FALSE(byKind.at("reflexive").empty()) << byKind.dump();
  EXPECT_EQ(byKind.at("reflexive")[0].at("via"), turn.name());
  // Nothing is mapped, because `DaemonProcess` turns port mapping off.
  EXPECT_EQ(byKind.at("mapped"), nlohmann::json::array());

  auto text = vesk("a", "status");
  EXPECT_NE(text.out.find("relay:        127.0.0.1:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(via " + turn.name() + ")"), std::string::npos) << text.out;
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_NE(daemon.log().find("TURN " + turn.user() + "@" + turn.name()), std::string::npos);
  // Checked after `stop`, so the search covers the complete log, shutdown included.
  EXPECT_EQ(daemon.log().find(turn.password()), std::string::npos) << daemon.log();
}

TEST_F(DaemonProgramTest, WrongInputGetsOneLineAndExit1AndChangesNothing) {
  auto ann = startDaemon("a", "Ann");
  auto bob = startDaemon("b", "Bob");
  // Kept because one case below tries the spent link a second time.
  auto link = pair();
  auto file = writeFile("note.txt", 100);
  fs::create_directories(dir_.path() / "folder");

  struct Case {
    std::string device;
    std::string arguments;
    std::string error;
  };
  // Both daemons run, so these errors come with exit status 1 rather than 2. The cases cover an
  // unknown contact, a folder, a missing file, a malformed and a used link, unknown transfer ids
  // and a missing argument.
  std::vector<Case> cases = {
      {"b", "send Carol " + file.string(),
       "vesk: no contact matches \"Carol\" (see `vesk contacts`)"},
      {"b", "send Ann " + (dir_.path() / "folder").string(),
       "vesk: " + (dir_.path() / "folder").string() + " is a folder; only files can be sent"},
      {"b", "send Ann " + (dir_.path() / "missing").string(),
       "vesk: " + (dir_.path() / "missing").string() + ": no such file"},
      {"b", "pair vesk://pair?v=1", "vesk: not a pairing link: vesk://pair?v=1"},
      // Used up by the first pairing.
      {"b", "pair '" + link + "' --addr " + address("a"),
       "vesk: pairing failed: the link has expired, was used already, or its device refused it"},
      {"a", "accept 0C0FFEE0", "vesk: no transfer has the id 0C0FFEE0 (see `vesk transfers`)"},
      {"a", "cancel not-an-id", "vesk: no transfer has the id not-an-id (see `vesk transfers`)"},
      {"a", "send", "vesk: contact is required (see vesk --help)"},
  };
  for (const auto& c : cases) {
    auto run = vesk(c.device, c.arguments);
    EXPECT_EQ(run.status, 1) << c.arguments;
    // An exact comparison, so extra lines on stderr fail the case too.
    EXPECT_EQ(run.err, c.error + "\n") << c.arguments;
  }
  // None of the refused sends left a transfer record, and the refused pairing added no second
  // contact.
  EXPECT_TRUE(json("b", "transfers --json").empty());
  EXPECT_EQ(json("b", "contacts --json").size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "a-received" / "note.txt"));
}

TEST_F(DaemonProgramTest, OpenHandsThePluginsSendRequestToTheDaemon) {
  auto ann = startDaemon("a", "Ann");
  auto bob = startDaemon("b", "Bob");
  pair();
  auto annId = json("a", "status --json").at("nodeId").get<std::string>();
  auto file = writeFile("from-the-menu.txt", 4096);
  // The daemon looks for requests in its own state directory, in a file named after the id that
  // the URL carries.
  auto requests = dir_.path() / "b" / "send-requests";
  fs::create_directories(requests);
  const std::string id = "5E4D3C2B-1A09-4876-9543-210FEDCBA987";
  // `{file.string()}` becomes a JSON array with one element. The receiver is given by node id, not
  // by name.
  nlohmann::json request = {{"requestId", id}, {"nodeId", annId}, {"paths", {file.string()}}};
  // The temporary stream is closed when the statement ends, so the request is fully written before
  // `open` runs.
  std::ofstream(requests / (id + ".json")) << request.dump();

  // Anything but the exact form is refused and leaves the request alone.
  for (const auto& url :
       std::vector<std::string>{"vesk://send?req=" + id + "&x=1", "vesk://send?req=nope"}) {
    // The first URL has the right id but one parameter too many, the second an id of the wrong
    // form.
    auto refused = vesk("b", "open '" + url + "'");
    EXPECT_EQ(refused.status, 1) << url;
    EXPECT_TRUE(fs::exists(requests / (id + ".json"))) << url;
  }

  auto opened = vesk("b", "open 'vesk://send?req=" + id + "' --wait");
  ASSERT_EQ(opened.status, 0) << opened.err;
  // The text compared is 32 characters long: 8 for "sending ", 17 for the file name and 7 for " to
  // Ann".
  EXPECT_EQ(opened.out.substr(0, 32), "sending from-the-menu.txt to Ann") << opened.out;
  EXPECT_NE(opened.out.find("from-the-menu.txt to Ann: completed"), std::string::npos)
      << opened.out;
  // An accepted request is used up, unlike the refused ones above.
  EXPECT_FALSE(fs::exists(requests / (id + ".json")));
  EXPECT_EQ(sha256(dir_.path() / "a-received" / "from-the-menu.txt"), sha256(file));
}

TEST_F(DaemonProgramTest, AnOfferThatNeedsAnAnswerIsRaisedOnTheDesktopAndAnsweredThere) {
  host::MockNotificationServer desktop;
  ASSERT_TRUE(desktop.started()) << "no session bus with a mock notification server";
  // Only a's daemon gets the mock's bus; b's runs without one, so the notification awaited below
  // must come from the receiver.
  auto ann = startDaemon("a", "Ann", desktop.address());
  auto bob = startDaemon("b", "Bob");
  pair();
  // Above the 25 MB accepted without asking.
  auto file = writeFile("film.mkv", 26'000'000);
  // With `--wait` the command blocks until the offer is answered, so it runs in its own thread
  // while this one plays the user. `sent` may be read only after the join.
  ProgramRun sent{};
  std::thread sender([&] { sent = vesk("b", "send Ann " + file.string() + " --wait"); });

  auto notified = desktop.nextCall();
  ASSERT_EQ(notified.method, "Notify");
  // Argument 3, counted from zero, is the summary in a `Notify` call. The child is a new reference
  // that must be released, and the string belongs to it, so it is compared before the unref.
  GVariant* summary = g_variant_get_child_value(notified.args.get(), 3);
  EXPECT_STREQ(g_variant_get_string(summary, nullptr), "Receive a file from Bob?");
  g_variant_unref(summary);
  // 26,000,000 bytes divided by 1,048,576 give 24.8 MiB.
  EXPECT_TRUE(ann->waitForLine("offer from Bob: film.mkv (24.8 MiB) waits for your answer"));
  auto waiting = json("a", "transfers --json");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].at("needsAnswer"), true);

  // The user clicks Accept (the mock numbers its first notification 1). The
  // daemon learns that number from the server's reply, which may come after
  // this signal; a click it cannot place yet counts for nothing, so the
  // click is repeated until the offer is answered.
  bool answered = false;
  // Stops at the first status that no longer needs an answer, and gives up after 100 clicks. The
  // status query between clicks gives the daemon time to handle the signal.
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    desktop.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(1), "accept"));
    answered = json("a", "transfers --json")[0].at("needsAnswer") == false;
  }
  EXPECT_TRUE(answered);
  // Joined before `sent` is read; the command ends once the accepted transfer is complete, so the
  // received file can be hashed after it.
  sender.join();
  EXPECT_EQ(sent.status, 0) << sent.err << sent.out;
  EXPECT_EQ(sha256(dir_.path() / "a-received" / "film.mkv"), sha256(file));
}

}  // namespace
}  // namespace vesk
