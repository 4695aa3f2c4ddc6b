/*
 * Takes a VeskService through construction, start, a second start and shutdown, and checks the
 * files it leaves, the addresses it binds and the errors it throws. The fixture owns a temporary
 * directory and a runtime; blockOn runs a coroutine to its end, so each test body reads as a plain
 * sequence. State reaches a service as files written into its state directory, which start reads,
 * and comes back through its stores and update streams. The last test instead connects two
 * services over loopback, from pairing to a received file.
 */
#include <gtest/gtest.h>

#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SendQueueFile.hpp>
#include <VeskKit/VeskError.hpp>
#include <VeskKit/VeskService.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <support/TempDirectory.hpp>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Returns a set because directory iteration has no fixed order. Comparing the whole set also
// catches a file that should not be there. Subdirectories are named but not entered, and a missing
// directory throws.
std::set<std::string> namesIn(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Makes the parent directories first, since tests plant files before a service has made any. The
// stream is a temporary, closed at the end of the statement, so the bytes are in the file when the
// next line runs.
void writeBytes(const fs::path& file, ByteView bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Serves as the recipient of the queued sends and as the node id of the stored contact.
const std::string peer(64, 'b');

Contact contact(std::string nodeId, std::string label) {
  return Contact(std::move(nodeId), std::move(label), std::nullopt,
                 WallTime(std::chrono::seconds(1'700'000'000)), std::nullopt);
}

class VeskServiceTest : public ::testing::Test {
 protected:
  // The destination lies below two levels that do not exist yet, so start has to make the parents
  // too, and a test can block it by putting a file at "a/b".
  VeskServiceTest()
      : state_(temp_.path() / "state"), destination_(temp_.path() / "a" / "b" / "in") {}

  VeskConfiguration configuration() const {
    return VeskConfiguration(state_, destination_, "Desk", "Ann", ReceivePolicy::standard(),
                             nullptr, ControlPlaneLiveness::standard);
  }
  std::unique_ptr<VeskService> make() {
    VeskServiceOptions options;
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
    // running program.
    options.bindAddr = "127.0.0.1:0";
    return std::make_unique<VeskService>(runtime_.executor(), configuration(), nullptr, options);
  }
  // An empty list is how these tests tell that the node is not bound.
  std::vector<std::string> addresses(VeskService& service) {
    return runtime_.blockOn(service.node()->localAddresses());
  }
  void start(VeskService& service) { runtime_.blockOn(service.start()); }
  void shutdown(VeskService& service) { runtime_.blockOn(service.shutdown()); }

  // Declared first because the constructor derives both paths from it. Members are destroyed in
  // reverse order, so the runtime is gone before this directory is.
  TempDirectory temp_;
  fs::path state_;
  fs::path destination_;
  Runtime runtime_{2};
};

TEST_F(VeskServiceTest, ConstructionMakesOnlyTheIdentityKeyAndTheSameIdEachTime) {
  std::string first;
  {
    auto service = make();
    EXPECT_EQ(namesIn(state_), std::set<std::string>{"identity.key"});
    EXPECT_FALSE(fs::exists(destination_));
    EXPECT_EQ(service->nodeId(), service->identity().nodeId());
    EXPECT_EQ(service->nodeId(), service->node()->nodeId());
    EXPECT_TRUE(addresses(*service).empty());
    first = service->nodeId();
    shutdown(*service);
  }
  // The first service is destroyed by now, so an equal id can only come from the key file it left
  // in the state directory.
  auto again = make();
  EXPECT_EQ(again->nodeId(), first);
  shutdown(*again);
}

TEST_F(VeskServiceTest, AnInvalidStoredKeyFailsConstructionAndIsKept) {
  writeBytes(state_ / "identity.key", Bytes(31, 1));
  // The failure line is reached only when construction succeeds; another type of exception escapes
  // and fails the test as well.
  try {
    make();
    ADD_FAILURE() << "constructed";
  } catch (const VeskError& error) {
    EXPECT_EQ(error.kind(), VeskError::Kind::identityUnavailable);
  }
  // An unchanged length of 31 shows that no new key was written over the bad one, which would have
  // changed the node id. The name check rules out a backup or temporary file beside it.
  EXPECT_EQ(fs::file_size(state_ / "identity.key"), 31u);
  EXPECT_EQ(namesIn(state_), std::set<std::string>{"identity.key"});
}

TEST_F(VeskServiceTest, StartCreatesTheDestinationAndBindsAndShutdownEndsTheEvents) {
  auto service = make();
  start(*service);
  EXPECT_TRUE(fs::is_directory(destination_));
  EXPECT_FALSE(addresses(*service).empty());
  // Nothing is written when the state did not change.
  EXPECT_EQ(namesIn(state_), std::set<std::string>{"identity.key"});

  shutdown(*service);
  // The stream is requested after shutdown and must still end at once. Left open, it would keep
  // blockOn waiting forever.
  auto events = service->control()->events();
  EXPECT_EQ(runtime_.blockOn(events.next()), std::nullopt);
  EXPECT_TRUE(addresses(*service).empty());
}

TEST_F(VeskServiceTest, ShutdownOfAServiceNeverStartedEndsTheEventStreams) {
  auto service = make();
  shutdown(*service);
  EXPECT_EQ(runtime_.blockOn(service->control()->events().next()), std::nullopt);
  EXPECT_EQ(runtime_.blockOn(service->node()->events().next()), std::nullopt);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(VeskServiceTest, AStateFileThatCannotBeDecodedStopsStartBeforeTheNodeBinds) {
  const fs::path files[] = {state_ / "contacts.json", state_ / "send-queue.json"};
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // The service is built before the bad file exists, so the error below must come from start
    // reading it.
    auto service = make();
    // An opening brace followed by a bare x is not valid JSON, so the parser throws.
    writeBytes(file, Bytes{'{', 'x'});
    EXPECT_THROW(start(*service), nlohmann::json::exception);
    EXPECT_TRUE(addresses(*service).empty());
    EXPECT_FALSE(fs::exists(destination_));

    // Repaired, the same service starts.
    fs::remove(file);
    start(*service);
    EXPECT_FALSE(addresses(*service).empty());
    shutdown(*service);
    // The repaired start made the destination. It has to go before the next file's turn, which
    // expects it to be absent after the failed start.
    fs::remove_all(destination_);
  }
}

TEST_F(VeskServiceTest, ADestinationThatCannotBeMadeStopsStartBeforeTheNodeBinds) {
  writeBytes(destination_.parent_path(), Bytes{'x'});  // a file where a directory must go
  auto service = make();
  EXPECT_THROW(start(*service), fs::filesystem_error);
  EXPECT_TRUE(addresses(*service).empty());
  shutdown(*service);
}

TEST_F(VeskServiceTest, ABindFailureIsATransportErrorAfterTheDestinationWasMade) {
  // Built by hand, since make() fixes a bind address that works.
  VeskServiceOptions options;
  options.bindAddr = "not an address";
  VeskService service(runtime_.executor(), configuration(), nullptr, options);
  try {
    start(service);
    ADD_FAILURE() << "started";
  } catch (const VeskError& error) {
    EXPECT_EQ(error.kind(), VeskError::Kind::transport);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(std::string(error.what()).rfind("transport(\"bind failed: ", 0), 0) << error.what();
  }
  // The destination, made before the bind, stays.
  EXPECT_TRUE(fs::is_directory(destination_));
  shutdown(service);
}

TEST_F(VeskServiceTest, StartingAgainReloadsTheFilesAndRestoresOnlyNewQueuedSends) {
  auto service = make();
  auto one = Uuid::random(), two = Uuid::random();
  auto queued = [&](const Uuid& id) {
    return QueuedSend(id, peer, "/tmp/" + id.toString(),
                      WallTime(std::chrono::seconds(1'700'000'000)), 0);
  };
  writeBytes(state_ / "send-queue.json", SendQueueFile{{queued(one)}}.encoded());
  start(*service);
  // Kept for comparison after the second start. As the port is picked at bind time, binding again
  // would most likely change it.
  auto address = addresses(*service);
  // Taken after start has returned, the stream must still deliver the transfer that start restored
  // from the queue file.
  auto updates = service->transfers()->updates();
  auto restored = runtime_.blockOn(updates.next());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id(), one);
  EXPECT_EQ(restored->status(), TransferStatus::queued());

  writeBytes(
      state_ / "contacts.json",
      ContactsFile(1, WallTime(std::chrono::seconds(1'700'000'000)), {contact(peer, "Laptop")}, {})
          .encoded());
  // Lists the known send again beside a new one. The queue must then hold both, while the
  // transfers gain only the second: the next update is for two, and the active records number 2,
  // not 3.
  writeBytes(state_ / "send-queue.json", SendQueueFile{{queued(one), queued(two)}}.encoded());
  start(*service);

  auto contacts = runtime_.blockOn(service->contacts()->contacts());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].label(), "Laptop");
  EXPECT_EQ(runtime_.blockOn(service->sendQueue()->pending()).size(), 2u);
  auto next = runtime_.blockOn(updates.next());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id(), two);
  auto records = runtime_.blockOn(service->transfers()->active());
  EXPECT_EQ(records.size(), 2u);
  // The node kept its endpoint.
  EXPECT_EQ(addresses(*service), address);
  shutdown(*service);
}

TEST_F(VeskServiceTest, AServiceThatWasShutDownDoesNotStartAgain) {
  auto service = make();
  start(*service);
  shutdown(*service);
  try {
    start(*service);
    ADD_FAILURE() << "started again";
  } catch (const VeskError& error) {
    EXPECT_EQ(error.kind(), VeskError::Kind::transport);
  }
  EXPECT_TRUE(addresses(*service).empty());
}

// The whole road through the service's wiring: two services on loopback pair
// through a link, and a file sent by one is filed, verified, by the other.
TEST(TwoServicesTest, PairThroughALinkAndSendAFile) {
  TempDirectory temp;
  Runtime runtime(2);
  // The name keeps the two services apart on disk, each with its own state and receiving directory
  // below the shared temporary one.
  auto make = [&](const std::string& name) {
    VeskServiceOptions options;
    options.bindAddr = "127.0.0.1:0";
    return std::make_unique<VeskService>(
        runtime.executor(),
        VeskConfiguration(temp.path() / name / "state", temp.path() / name / "in", name, "Ann",
                          ReceivePolicy::standard(), nullptr, ControlPlaneLiveness::standard),
        nullptr, options);
  };
  auto desk = make("Desk");
  auto laptop = make("Laptop");
  runtime.blockOn(desk->start());
  runtime.blockOn(laptop->start());

  auto code = runtime.blockOn(desk->control()->newPairingLink(desk->nodeId()));
  ASSERT_TRUE(code);
  // The port is known only once desk is bound, so its addresses are read here and handed to laptop
  // as hints.
  auto hints = runtime.blockOn(desk->node()->localAddresses());
  runtime.blockOn(laptop->control()->pair(*code, hints, std::chrono::seconds(20)));
  EXPECT_TRUE(runtime.blockOn(desk->contacts()->isPaired(laptop->nodeId())));
  EXPECT_TRUE(runtime.blockOn(laptop->contacts()->isPaired(desk->nodeId())));

  auto file = temp.path() / "notes.txt";
  const std::string content = "four lines\nof notes\nfor the\nother machine\n";
  std::ofstream(file) << content;
  // Subscribed before the send begins, so that the transfer's updates are not missed.
  auto received = laptop->transfers()->updates();
  // A lambda coroutine reaches its captures through the closure object, so this local has to
  // outlive the run below.
  auto send = [&]() -> asio::awaitable<void> {
    auto outcome = co_await desk->transfers()->sendOrQueue(file, laptop->nodeId(), Uuid::random());
    EXPECT_EQ(outcome.kind(), TransferEngine::SendOutcome::Kind::sent);
  };
  runtime.blockOn(send());

  // Ends at the first finished status or when the stream ends. The checks below tell these apart:
  // last is empty if no update came, and not completed if the stream broke off midway.
  std::optional<Transfer> last;
  while (auto update = runtime.blockOn(received.next())) {
    last = update;
    if (update->status().isFinished()) break;
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status().kind(), TransferStatus::Kind::completed) << last->status().description();
  ASSERT_TRUE(last->status().url());
  EXPECT_EQ(last->status().url()->parent_path(), temp.path() / "Laptop" / "in");
  std::ifstream in(*last->status().url());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  runtime.blockOn(laptop->shutdown());
  runtime.blockOn(desk->shutdown());
}

}  // namespace
}  // namespace vesk
