// The control socket end to end: a server over a fake backend, the commands'
// client on the other end.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <VeskHost/ClientCommand.hpp>
#include <VeskHost/ControlClient.hpp>
#include <VeskHost/ControlServer.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/Runtime.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "FakeBackend.hpp"
#include "support/TempDirectory.hpp"

namespace vesk::host {
namespace {

namespace fs = std::filesystem;

// The ids differ from their first character on, so a short prefix such as "b0b0" picks out one
// contact.
const std::string annId = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string bobId = "b0b0c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Exposes the follower the commands use.
struct Follower : ClientCommand {
  using ClientCommand::follow;
};

// Server, client and socket are real here; only the backend is a fake. Tests set its tables, send
// requests through client() and then look at the reply and at the actions the backend wrote down.
class ControlServerTest : public ::testing::Test {
 protected:
  // The tables are filled before start(), because the server may read them as soon as it takes
  // requests. The directory "run" is left for start() to create, and a later test checks its mode.
  ControlServerTest() {
    location_.socket = dir_.path() / "run" / "test.sock";
    location_.lock = dir_.path() / "run" / "test.lock";
    location_.privateDirectory = true;
    // Ann is online and Bob is not, which decides whether a send comes back as offered or as
    // queued.
    backend_->contactList = {{annId, "Ann", true, PathKind::direct},
                             {bobId, "Bob", false, std::nullopt}};
    // The link names Bob's node, since one naming the daemon's own node would be refused before
    // the backend is asked.
    backend_->linkUrl = PairingCode(1, bobId, PairingCode::generateSecret(), "Bob").url();
    server_ = std::make_shared<ControlServer>(runtime_.executor(), backend_, location_);
    server_->start();
    file_ = dir_.path() / "photo.jpg";
    std::ofstream(file_) << "pixels";
  }
  // The server stops before the runtime whose executor it works on. A test may have stopped the
  // server already, so stop() has to bear a second call.
  ~ControlServerTest() override {
    server_->stop();
    runtime_.stop();
  }

  ControlClient client() const { return ControlClient(location_, dir_.path()); }

  // The daemon's refusal of `request`, or "" when it was answered.
  std::string refusal(const nlohmann::json& request) const {
    // Only the daemon's refusal becomes text. An exception of another type passes through and
    // fails the test, instead of looking like a refusal.
    try {
      client().request(request);
    } catch (const RequestFailed& failed) {
      return failed.what();
    }
    return "";
  }

  // Members are destroyed in reverse order: the server and the backend go before the runtime, and
  // the directory that holds the socket goes last.
  TempDirectory dir_;
  Runtime runtime_;
  ControlSocket location_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<ControlServer> server_;
  fs::path file_;
};

TEST_F(ControlServerTest, AnswersWithTheFieldNamesScriptsRead) {
  auto status = client().request({{"op", "status"}});
  EXPECT_EQ(status.at("nodeId"), FakeBackend::selfId);
  EXPECT_EQ(status.at("version"), "0.1.0-scaffold");
  EXPECT_EQ(status.at("contacts"), 2);
  EXPECT_EQ(status.at("transfers").at("awaitingAnswer"), 0);

  auto contacts = client().request({{"op", "contacts"}});
  ASSERT_EQ(contacts.size(), 2u);
  // The whole object is compared, so an added or renamed field fails here. Scripts depend on these
  // names.
  EXPECT_EQ(
      contacts[0],
      (nlohmann::json{{"nodeId", annId}, {"name", "Ann"}, {"online", true}, {"path", "direct"}}));
  // An offline contact keeps the "path" key with a null value; at() would throw if the key were
  // left out.
  EXPECT_TRUE(contacts[1].at("path").is_null());

  auto link = client().request({{"op", "link"}});
  EXPECT_EQ(link.at("url"), backend_->linkUrl);
  // The fake's expiry of 1,700,000,900 s since the epoch, in UTC: 1,700,000,000 is 22:13:20 on
  // that day, and 900 s later is 22:28:20.
  EXPECT_EQ(link.at("expiresAt"), "2023-11-14T22:28:20Z");
}

TEST_F(ControlServerTest, SendsToOnlineContactsAndQueuesForOfflineOnes) {
  nlohmann::json request = {{"op", "send"}, {"contact", "Ann"}, {"paths", {file_.string()}}};
  auto sent = client().request(request);
  EXPECT_EQ(sent.at("contact").at("name"), "Ann");
  ASSERT_EQ(sent.at("transfers").size(), 1u);
  auto record = sent.at("transfers")[0];
  // Only the presence of the keys is checked: each of them has to be in the record whatever its
  // value, so a reader need not test for it first.
  for (const char* key : {"id", "direction", "peerNodeId", "fileName", "size", "bytesTransferred",
                          "status", "reason", "url", "bytesPerSecond", "remaining"}) {
    EXPECT_TRUE(record.contains(key)) << key;
  }
  EXPECT_EQ(record.at("status"), "offered");
  EXPECT_EQ(record.at("fileName"), "photo.jpg");
  EXPECT_EQ(record.at("peerNodeId"), annId);

  // "b0b0" is no contact's name but the start of Bob's id, so this also covers looking a contact
  // up by prefix.
  request["contact"] = "b0b0";
  EXPECT_EQ(client().request(request).at("transfers")[0].at("status"), "queued");
  EXPECT_EQ(backend_->actions(), (std::vector<std::string>{"send a1b2 " + file_.string(),
                                                           "send b0b0 " + file_.string()}));
}

TEST_F(ControlServerTest, RefusesWrongInputBeforeAnythingIsDone) {
  fs::create_directories(dir_.path() / "folder");
  auto done = Transfer(TransferOffer{Uuid::random(), "old.txt", 5, "", std::nullopt},
                       TransferDirection::sending, annId, TransferStatus::completed(), WallTime());
  // Puts an ended transfer into the table for the accept and cancel cases below. update() is not a
  // recorded action, so the final check for no actions still holds.
  backend_->update(done);
  auto sendTo = [&](std::string contact, std::vector<std::string> paths) {
    return nlohmann::json{{"op", "send"}, {"contact", contact}, {"paths", paths}};
  };
  // The backend reports selfId as its own node, which makes this link the device's own.
  auto ownLink = PairingCode(1, FakeBackend::selfId, PairingCode::generateSecret(), "me").url();
  struct Case {
    nlohmann::json request;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {sendTo("Carol", {file_.string()}), "no contact matches \"Carol\" (see `vesk contacts`)"},
      {sendTo("Ann", {(dir_.path() / "folder").string()}),
       (dir_.path() / "folder").string() + " is a folder; only files can be sent"},
      // One wrong file among good ones sends none of them.
      {sendTo("Ann", {file_.string(), (dir_.path() / "gone").string()}),
       (dir_.path() / "gone").string() + ": no such file"},
      {sendTo("Ann", {"photo.jpg"}), "photo.jpg: not an absolute path"},
      {sendTo("Ann", {"/dev/null"}), "/dev/null is not a regular file"},
      {sendTo("Ann", {}), "no file to send"},
      {{{"op", "pair"}, {"link", "vesk://pair?v=1&n=zz"}},
       "not a pairing link: vesk://pair?v=1&n=zz"},
      {{{"op", "pair"}, {"link", ownLink}}, "this is this device's own pairing link"},
      {{{"op", "pair"}, {"link", backend_->linkUrl}, {"addresses", {"10.0.0.1"}}},
       "not an address (HOST:PORT): 10.0.0.1"},
      {{{"op", "pair"}, {"link", backend_->linkUrl}, {"addresses", {"h:70000"}}},
       "not an address (HOST:PORT): h:70000"},
      {{{"op", "accept"}, {"id", "F00DF00D"}},
       "no transfer has the id F00DF00D (see `vesk transfers`)"},
      {{{"op", "accept"}, {"id", done.id().toString()}},
       "transfer " + done.id().toString() + " is not waiting for an answer"},
      {{{"op", "cancel"}, {"id", done.id().toString()}},
       "transfer " + done.id().toString() + " has already ended (completed)"},
      {{{"op", "cancel"}}, "the request lacks \"id\""},
      {{{"op", "frobnicate"}}, "unknown request \"frobnicate\""},
  };
  // The text is compared in full, because users read it as it stands. The dumped request tells
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.request), c.refusal) << c.request.dump();
  // Taken after all the cases, so none of them reached a send, pair, respond or cancel of the
  // backend, not even the one with a good file ahead of a missing one.
  EXPECT_TRUE(backend_->actions().empty());
}

TEST_F(ControlServerTest, AnswersOffersNamedByAnIdPrefix) {
  auto offer = Transfer(TransferOffer{Uuid::random(), "big.iso", 1 << 30, "", std::nullopt},
                        TransferDirection::receiving, annId, TransferStatus::offered(), WallTime());
  backend_->update(offer);
  // The record's status and this list are separate tables in the fake, so a waiting offer has to
  // be entered in both.
  backend_->setAwaiting({offer.id()});
  auto listed = client().request({{"op", "transfers"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("needsAnswer"), true);

  auto id = offer.id().toString();
  // Six characters are sent, yet the action recorded below holds the full id: the server completes
  // the prefix before it calls the backend.
  client().request({{"op", "accept"}, {"id", id.substr(0, 6)}});
  // The fake's respond() changes neither the record nor the awaiting list, so the offer can still
  // be declined and cancelled after having been accepted.
  client().request({{"op", "decline"}, {"id", id}});
  client().request({{"op", "cancel"}, {"id", id}});
  EXPECT_EQ(
      backend_->actions(),
      (std::vector<std::string>{"respond " + id + " 1", "respond " + id + " 0", "cancel " + id}));
}

TEST_F(ControlServerTest, PairingFailuresReadAsWhatTheUserGotWrong) {
  backend_->pairError = std::make_exception_ptr(VeskError::pairFailed());
  EXPECT_EQ(refusal({{"op", "pair"}, {"link", backend_->linkUrl}, {"addresses", {"[::1]:5000"}}}),
            "pairing failed: the link has expired, was used already, or its device refused it");
  backend_->pairError = std::make_exception_ptr(VeskError::offline(bobId));
  EXPECT_EQ(refusal({{"op", "pair"}, {"link", backend_->linkUrl}}),
            "cannot reach b0b0c3d4e5f6: it is offline or out of reach");
  backend_->pairError = nullptr;
  // The fake answers with its first contact whichever link it is given, hence Ann for a link that
  // names Bob.
  EXPECT_EQ(client().request({{"op", "pair"}, {"link", backend_->linkUrl}}).at("name"), "Ann");
  // The number is the count of address hints: one in the first request, none in the other two. The
  // two failed attempts are listed because the fake records the call before it throws.
  EXPECT_EQ(backend_->actions(), (std::vector<std::string>{"pair 1", "pair 0", "pair 0"}));
}

TEST_F(ControlServerTest, FollowingEndsWhenEveryTransferHasEnded) {
  nlohmann::json request = {{"op", "send"}, {"contact", "Ann"}, {"paths", {file_.string()}}};
  auto first =
      Uuid::parse(client().request(request).at("transfers")[0].at("id").get<std::string>());
  // Has the id of the transfer just sent, so each update replaces that record instead of adding
  // another.
  auto offered = Transfer(TransferOffer{*first, "photo.jpg", 1000, "", std::nullopt},
                          TransferDirection::sending, annId, TransferStatus::offered(), WallTime());
  // The updates come from another thread while the client follows.
  std::thread daemonSide([&] {
    // Whether these land before the watch (in its snapshot) or after it
    // (as changes), the follower sees the end.
    auto active = offered;
    active.setStatus(TransferStatus::active(500));
    backend_->update(active);
    auto done = offered;
    done.setStatus(TransferStatus::completed());
    backend_->update(done);
  });
  std::ostringstream out;
  ProgressView view(out, false, {{annId, "Ann"}});
  // Blocks until the transfer has ended, then gives the last record seen for each id, keyed by the
  // id as text.
  auto last = Follower::follow(client(), {first->toString()}, &view);
  // The thread uses locals of this test by reference, so it has to be joined before they go out of
  // scope.
  daemonSide.join();
  EXPECT_EQ(last.at(first->toString()).at("status"), "completed");
  EXPECT_NE(out.str().find("photo.jpg to Ann: completed"), std::string::npos) << out.str();
}

TEST_F(ControlServerTest, StoppingTheDaemonEndsAWatch) {
  auto watch = client().watch();
  EXPECT_TRUE(watch->answer().empty());
  server_->stop();
  // A watch cut off by the daemon ends with an exception, so a follower cannot mistake it for the
  // transfers having finished.
  EXPECT_THROW(watch->nextTransfer(), DaemonUnavailable);
  // stop() also removes the socket file, so the next client finds nothing to connect to.
  EXPECT_FALSE(fs::exists(location_.socket));
  EXPECT_THROW(client().request({{"op", "status"}}), DaemonUnavailable);
}

TEST_F(ControlServerTest, TheSocketIsTheOwnersAloneAndTakenOnce) {
  struct stat info {};
  ASSERT_EQ(::stat(location_.socket.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(location_.socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Same location, hence the same lock and socket paths, as a second daemon for one state
  // directory would have.
  auto second = std::make_shared<ControlServer>(runtime_.executor(), backend_, location_);
  try {
    second->start();
    ADD_FAILURE() << "a second daemon started";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "a daemon is already running for this state directory");
  }
  // The first one still answers.
  EXPECT_EQ(client().request({{"op", "status"}}).at("nodeId"), FakeBackend::selfId);
}

TEST_F(ControlServerTest, GarbageGetsAnAnswerAndAnEndlessLineIsCutOff) {
  // Writes bytes straight to the socket, because ControlClient takes a JSON value and so could not
  // send these malformed lines. Returns the text of the failure, or "answered".
  auto raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, location_.socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ControlConnection connection(fd);
    std::size_t done = 0;
    // send() may take fewer bytes than it is given, so the loop goes on from where the last call
    // stopped.
    while (done < bytes.size()) {
      // The server may close the connection while the overlong line is still being written.
      // Without MSG_NOSIGNAL that would raise SIGPIPE and end the whole test process.
      auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // A failed write is not judged here; what answer() then reports decides the case.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    try {
      connection.answer();
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("answered");
  };
  EXPECT_EQ(raw("{not json\n"), "a request is one JSON document a line");
  EXPECT_EQ(raw("[1,2]\n"), "a request is a JSON object");
  // Ten bytes past the limit with no newline: the server hangs up without a reply, which the
  // client side reports as a stopped daemon.
  EXPECT_EQ(raw(std::string(ControlProtocol::maxLineBytes + 10, 'x')), "the daemon stopped");
}

TEST(ControlSocketTest, OneShortSocketPathPerStateDirectory) {
  TempDirectory dir;
  auto runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // 150 characters in one directory name already exceed what a socket address can hold, so a
  // socket inside this state directory is impossible.
  auto deep = dir.path() / std::string(150, 'd');
  auto a = ControlSocket::forStateDirectory(deep / "one");
  auto b = ControlSocket::forStateDirectory(deep / "two");
  EXPECT_EQ(a.socket.parent_path(), runtime / "vesk");
  EXPECT_NE(a.socket, b.socket);
  // "x/.." cancels out, so two spellings of one directory must give one socket; otherwise two
  // daemons could run on the same state.
  EXPECT_EQ(a.socket, ControlSocket::forStateDirectory(deep / "x" / ".." / "one").socket);
  // On Linux sun_path holds 108 bytes, one of them for the terminating zero, which leaves 107 for
  // the path.
  EXPECT_LE(a.socket.string().size(), 107u);

  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ControlSocket::forStateDirectory(dir.path() / "s").socket,
            dir.path() / "s" / "vesk.sock");
  // Without a runtime directory the socket has to lie in the state directory itself. A path too
  // long for that throws instead of being cut short.
  EXPECT_THROW(ControlSocket::forStateDirectory(deep), std::runtime_error);
}

}  // namespace
}  // namespace vesk::host
