/*
 * Checks that ContactStore keeps its memory and its JSON file in step, through normal changes,
 * reloads, disk failures and concurrent callers. The fixture gives stores a file manager that
 * counts calls and fails on request, and a clock that moves only when told to, so write counts and
 * updatedAt can be compared exactly. Tests look at two sides: the store's own answers, run to
 * completion on the runtime, and the file, decoded afresh. A second store on the same path stands
 * for a restart, and must call load to see what the first one wrote.
 */
#include <gtest/gtest.h>

#include <VeskKit/ContactStore.hpp>
#include <VeskKit/ManualClock.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SharedContacts.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <support/FaultyFileManager.hpp>
#include <thread>
#include <vector>

#include "StoreTestSupport.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Call = FaultyFileManager::Call;
using storetest::at;

class ContactStoreTest : public ::testing::Test {
 protected:
  // A default argument cannot call a member function, so an empty path stands for fileURL().
  // Stores made here share the file manager and clock, so a failure or a time set by a test
  // reaches them all.
  std::shared_ptr<ContactStore> makeStore(fs::path file = {}) {
    return std::make_shared<ContactStore>(runtime_.executor(), file.empty() ? fileURL() : file,
                                          files_, clock_);
  }
  // The "state" directory does not exist at first, so the first persist has to create it.
  fs::path fileURL() const { return dir_.path() / "state" / "contacts.json"; }
  // Decodes the file anew at each call and throws if it is missing or malformed, so it can be used
  // only after something was persisted.
  ContactsFile onDisk() const { return ContactsFile::decode(files_->readFile(fileURL())); }
  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_.blockOn(std::move(work));
  }
  void advance(std::int64_t seconds) {
    clock_->setWallTime(clock_->wallNow() + std::chrono::seconds(seconds));
  }

  storetest::TempDirectory dir_;
  Runtime runtime_{2};
  std::shared_ptr<FaultyFileManager> files_ = std::make_shared<FaultyFileManager>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(at(0));
};

// The three differ in their optional fields: anna has an owner and an accept limit, ben neither,
// cara only an owner. Their times are whole seconds, which the file keeps exactly, so they compare
// equal after a round trip.
Contact anna() { return Contact("n1", "Laptop", "Anna", at(-100), 1'000'000); }
Contact ben() { return Contact("n2", "Phone", std::nullopt, at(-50), std::nullopt); }
Contact cara() { return Contact("n3", "Desk", "Cara", at(-10), std::nullopt); }

// What an independent reader sees: every object's keys in document order,
// and the JSON type (or date form) of each value.
const char* const kContactsFileShape = R"PY(
import json, re, sys
DATE = re.compile(r'\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\Z')
text = open(sys.argv[1], encoding='utf-8').read()
doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
def form(v):
    if isinstance(v, bool): return 'bool'
    if isinstance(v, int): return 'int'
    if isinstance(v, str): return 'date' if DATE.match(v) else 'str'
    if isinstance(v, list): return 'list'
    return type(v).__name__
def describe(obj):
    keys = [k for k, _ in obj]
    order = 'sorted' if keys == sorted(keys) else 'UNSORTED'
    return order + ' ' + ' '.join(k + ':' + form(v) for k, v in obj)
top = dict(doc)
print('top', describe(doc))
print('updatedAt', top['updatedAt'])
print('onlineNodeIds', ','.join(top['onlineNodeIds']))
for c in top['contacts']:
    print('contact', describe(c), dict(c).get('pairedAt'))
lines = text.splitlines()
print('pretty' if len(lines) > 10 and all(len(l) < 200 for l in lines) else 'one line')
)PY";

TEST_F(ContactStoreTest, WrittenFileReadsBackEqualAndHasExactlyTheListedKeysInSortedOrder) {
  auto store = makeStore();
  // The file stores whole seconds and drops the rest: 7.6 seconds come back as at(7), not rounded
  // up to 8. The limit of 0 must come back as 0, distinct from no limit.
  auto withFraction = Contact("n4", "Zo\xC3\xAB's \"Mac\"", "  Zo\xC3\xAB ",
                              at(7) + std::chrono::milliseconds(600), 0);
  for (const auto& c : {anna(), ben(), withFraction}) run(store->upsert(c));
  // n2 is marked first, and the file must keep the order of marking, "n2,n1", although object keys
  // are sorted.
  run(store->setOnline(true, "n2"));
  run(store->setOnline(true, "n1"));

  auto expected = ContactsFile(
      1, at(0), {anna(), ben(), Contact("n4", "Zo\xC3\xAB's \"Mac\"", "  Zo\xC3\xAB ", at(7), 0)},
      {"n2", "n1"});
  EXPECT_EQ(onDisk(), expected);
  auto reloaded = makeStore();
  run(reloaded->load());
  EXPECT_EQ(run(reloaded->contacts()), expected.contacts);
  EXPECT_TRUE(run(reloaded->isOnline("n1")));

  // A separate JSON parser reads the file, so an error shared by the encoder and decoder cannot
  // hide. The second contact line has no owner or autoAcceptBytes key: absent values are left out,
  // not written as null. Dates follow at(0), which is 10:05:00, so anna's 100 seconds earlier give
  // 10:03:20.
  EXPECT_EQ(storetest::runPython(dir_.path(), kContactsFileShape, fileURL()),
            "top sorted contacts:list onlineNodeIds:list updatedAt:date version:int\n"
            "updatedAt 2024-03-01T10:05:00Z\n"
            "onlineNodeIds n2,n1\n"
            "contact sorted autoAcceptBytes:int label:str nodeId:str owner:str pairedAt:date "
            "2024-03-01T10:03:20Z\n"
            "contact sorted label:str nodeId:str pairedAt:date 2024-03-01T10:04:10Z\n"
            "contact sorted autoAcceptBytes:int label:str nodeId:str owner:str pairedAt:date "
            "2024-03-01T10:05:07Z\n"
            "pretty\n");
}

TEST_F(ContactStoreTest, UpsertReplacesInPlaceOrAppends) {
  auto store = makeStore();
  for (const auto& c : {anna(), ben(), cara()}) run(store->upsert(c));
  auto renamed = ben();
  renamed.setLabel("New phone");
  renamed.setOwner("Ben");
  renamed.setAutoAcceptBytes(5);
  run(store->upsert(renamed));
  // The changed contact keeps its middle place; it is matched by node id alone, since its other
  // editable fields all differ.
  EXPECT_EQ(run(store->contacts()), (std::vector<Contact>{anna(), renamed, cara()}));
  EXPECT_EQ(onDisk().contacts, (std::vector<Contact>{anna(), renamed, cara()}));
  EXPECT_EQ(run(store->contact("n2")), renamed);
  // Node ids must match exactly: neither another case, "N2", nor a mere prefix, "n", finds a
  // contact.
  EXPECT_EQ(run(store->contact("N2")), std::nullopt);
  EXPECT_TRUE(run(store->isPaired("n3")));
  EXPECT_FALSE(run(store->isPaired("n")));
}

TEST_F(ContactStoreTest, RemoveDropsTheContactAndItsOnlineMarkAndAlwaysRewrites) {
  auto store = makeStore();
  for (const auto& c : {anna(), ben(), cara()}) run(store->upsert(c));
  for (const auto* id : {"n1", "n2", "n3"}) run(store->setOnline(true, id));
  // Moves the clock so that the rewrite shows in updatedAt.
  advance(30);
  run(store->remove("n2"));
  EXPECT_EQ(onDisk(), ContactsFile(1, at(30), {anna(), cara()}, {"n1", "n3"}));
  EXPECT_FALSE(run(store->isOnline("n2")));

  // Removing an unknown id changes no contact but is still written once, with the new time at(60).
  advance(30);
  files_->resetCounts();
  run(store->remove("nobody"));
  EXPECT_EQ(files_->calls(Call::writeAtomically), 1);
  EXPECT_EQ(onDisk(), ContactsFile(1, at(60), {anna(), cara()}, {"n1", "n3"}));
}

TEST_F(ContactStoreTest, SetOnlineWritesOnlyWhenItChangesSomething) {
  auto store = makeStore();
  run(store->upsert(anna()));
  struct Step {
    bool online;
    const char* nodeId;
    bool writes;
    std::vector<std::string> onlineAfter;
  };
  // The steps run in order on one store, each starting from the marks the last one left. An id
  // without a contact, "stranger", can be marked too, and repeating a mark writes nothing.
  const Step steps[] = {
      {false, "n1", false, {}},          {true, "n1", true, {"n1"}},
      {true, "n1", false, {"n1"}},       {true, "stranger", true, {"n1", "stranger"}},
      {false, "n1", true, {"stranger"}}, {false, "n1", false, {"stranger"}},
  };
  for (const auto& step : steps) {
    // With the clock moved before each step, an unwanted rewrite would show in updatedAt as well
    // as in the write count.
    advance(1);
    auto before = onDisk();
    files_->resetCounts();
    run(store->setOnline(step.online, step.nodeId));
    EXPECT_EQ(files_->calls(Call::writeAtomically), step.writes ? 1 : 0) << step.nodeId;
    auto after = onDisk();
    EXPECT_EQ(after.onlineNodeIds, step.onlineAfter);
    EXPECT_EQ(after.updatedAt, step.writes ? clock_->wallNow() : before.updatedAt);
  }
}

TEST_F(ContactStoreTest, ResolveTriesDisplayNameThenLabelThenNodeIdPrefix) {
  auto store = makeStore();
  for (const auto& c : {Contact("a1b2c3", "Laptop", "Anna", at(0), std::nullopt),
                        Contact("a1ffff", "Desktop", " anna ", at(0), std::nullopt),
                        Contact("b7e8e8", "Phone", "Ben", at(0), std::nullopt),
                        Contact("c9d0d0", "ben", std::nullopt, at(0), std::nullopt)}) {
    run(store->upsert(c));
  }
  struct Case {
    const char* query;
    const char* found;  // node id, or null for nothing
  };
  // A stage with several matches does not end the search; the query moves on to the next. "ben"
  // fits the display names of b7e8e8 and c9d0d0, but as a label only c9d0d0. "a1" is still
  // ambiguous at the last stage, node id prefixes, and so finds nothing, while "a1b" leaves one
  // id.
  const Case cases[] = {
      {"anna", nullptr},                 // two names start so, no label or node id matches
      {"ANNA \u00B7 laptop", "a1b2c3"},  // display name, any case
      {"anna \u00B7 desktop", "a1ffff"},
      {"phone", "b7e8e8"},  // label
      {"ben", "c9d0d0"},    // two display names, one label
      {"a1", nullptr},      // prefix of two node ids
      {"a1b", "a1b2c3"},
      {"A1B", nullptr},  // node ids compare exactly
      {"b7e8e8", "b7e8e8"},
      {"b7e8e8x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto found = run(store->resolve(c.query));
    if (c.found) {
      ASSERT_TRUE(found) << c.query;
      EXPECT_EQ(found->nodeId(), c.found) << c.query;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.query;
    }
  }
}

// Load must not prepare the directory either; that is left to the first persist.
TEST_F(ContactStoreTest, LoadOfAMissingFileGivesTheEmptyStateAndWritesNothing) {
  auto store = makeStore();
  run(store->load());
  EXPECT_TRUE(run(store->contacts()).empty());
  EXPECT_FALSE(fs::exists(fileURL()));
  EXPECT_FALSE(fs::exists(fileURL().parent_path()));
  EXPECT_EQ(files_->calls(Call::createDirectories), 0);
}

TEST_F(ContactStoreTest, FailedLoadLeavesTheStoreAsItWas) {
  auto writer = makeStore();
  run(writer->upsert(anna()));
  run(writer->setOnline(true, "n1"));
  struct Case {
    const char* what;
    // Damages the file, or arms a read failure, after the store has loaded good state. What is
    // tested is therefore a failed reload, which must not clear or half replace what is in memory.
    std::function<void()> spoil;
    bool decodingError;
  };
  // Kept to put the file back after each case, as every case starts with a load that must succeed.
  const auto good = storetest::readText(fileURL());
  const Case cases[] = {
      {"truncated", [&] { storetest::writeText(fileURL(), good.substr(0, good.size() / 2)); },
       true},
      {"no online list",
       [&] {
         // Valid JSON without the onlineNodeIds key. It must be refused, not read as an empty
         // list.
         storetest::writeText(fileURL(), R"({"contacts": [], "updatedAt": "2024-03-01T10:05:00Z",
                                             "version": 1})");
       },
       true},
      {"unreadable", [&] { files_->failNext(Call::readFile); }, false},
      {"a directory",
       [&] {
         fs::remove(fileURL());
         fs::create_directory(fileURL());
       },
       false},
  };
  for (const auto& c : cases) {
    auto store = makeStore();
    run(store->load());
    ASSERT_EQ(run(store->contacts()), std::vector<Contact>{anna()}) << c.what;
    c.spoil();
    // The exception type separates bad content, a JSON error, from a file that could not be read,
    // a filesystem error.
    if (c.decodingError) {
      EXPECT_THROW(run(store->load()), nlohmann::json::exception) << c.what;
    } else {
      EXPECT_THROW(run(store->load()), fs::filesystem_error) << c.what;
    }
    EXPECT_EQ(run(store->contacts()), std::vector<Contact>{anna()}) << c.what;
    EXPECT_TRUE(run(store->isOnline("n1"))) << c.what;
    // One case leaves a directory at this path, which has to be removed before the text can be
    // written there again.
    fs::remove_all(fileURL());
    storetest::writeText(fileURL(), good);
  }
}

// Only a file that is not there is "no contacts": a store that took any
// other failure for an empty file would overwrite the real one at its next
// change.
TEST_F(ContactStoreTest, LoadTakesOnlyAMissingFileForEmpty) {
  auto writer = makeStore();
  run(writer->upsert(anna()));
  run(writer->upsert(ben()));
  const std::vector<Contact> both{anna(), ben()};
  const auto good = storetest::readText(fileURL());
  for (const auto& c : storetest::loadCases(fileURL(), *files_)) {
    SCOPED_TRACE(c.what);
    auto store = makeStore();
    c.spoil();
    if (c.fails) {
      EXPECT_THROW(run(store->load()), fs::filesystem_error);
    } else {
      run(store->load());
    }
    // The store is new, so after a failed load it is still empty; both contacts appear only where
    // the case says the file is found.
    EXPECT_EQ(run(store->contacts()), c.found ? both : std::vector<Contact>{});
    // Clears failures still armed, so that none leaks into the next case.
    files_->clearAll();
    fs::remove(fileURL());
    storetest::writeText(fileURL(), good);
  }
}

// The strand shares the runtime's threads with the network: a change must
// not hold it while the disk flushes.
TEST_F(ContactStoreTest, AChangeBeingWrittenLetsOtherOperationsRun) {
  auto gated = std::make_shared<storetest::GatedFileManager>();
  auto store = std::make_shared<ContactStore>(runtime_.executor(), fileURL(), gated, clock_);
  // Spawned with a future, so the test thread stays free while the write is held at the gate.
  auto writing = asio::co_spawn(runtime_.executor(), store->upsert(anna()), asio::use_future);
  ASSERT_TRUE(gated->waitForWrite());
  auto reading = asio::co_spawn(runtime_.executor(), store->contacts(), asio::use_future);
  // The time limit turns a blocked strand into a failed check instead of a hang.
  const bool ran = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opened before any assertion can return from the test; otherwise the write would stay blocked
  // and the runtime could not finish. The result was already taken in ran.
  gated->open();
  writing.get();
  ASSERT_TRUE(ran) << "the store waited for the disk on its strand";
  // The read finished while the gate was closed, so the contact must be visible in memory before
  // it reaches the disk.
  EXPECT_EQ(reading.get(), std::vector<Contact>{anna()});
  EXPECT_EQ(onDisk().contacts, std::vector<Contact>{anna()});
}

TEST_F(ContactStoreTest, AFailedPersistKeepsTheChangeAndTheNextPersistWritesIt) {
  using Operation = std::function<asio::awaitable<void>(ContactStore&)>;
  struct Case {
    const char* what;
    Operation change;
    // Applied twice, to the state in memory and to a later file, so that both are held to the same
    // expectation.
    std::function<void(const ContactsFile&)> expectChanged;
  };
  const Case cases[] = {
      {"upsert", [](ContactStore& s) { return s.upsert(cara()); },
       [](const ContactsFile& f) {
         EXPECT_EQ(f.contacts, (std::vector<Contact>{anna(), ben(), cara()}));
       }},
      {"remove", [](ContactStore& s) { return s.remove("n1"); },
       [](const ContactsFile& f) {
         EXPECT_EQ(f.contacts, std::vector<Contact>{ben()});
         EXPECT_TRUE(f.onlineNodeIds.empty());
       }},
      {"setOnline", [](ContactStore& s) { return s.setOnline(true, "n2"); },
       [](const ContactsFile& f) {
         EXPECT_EQ(f.onlineNodeIds, (std::vector<std::string>{"n1", "n2"}));
       }},
  };
  // A persist can fail while making the directory or while writing the file; both must leave the
  // old file whole and the change in memory.
  for (auto failing : {Call::createDirectories, Call::writeAtomically}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with " + FaultyFileManager::name(failing) + " failing");
      fs::remove_all(fileURL());
      auto store = makeStore();
      run(store->upsert(anna()));
      run(store->upsert(ben()));
      run(store->setOnline(true, "n1"));
      const auto before = onDisk();

      // Armed only after the setup has been persisted, so the failure hits the change under test.
      files_->failNext(failing);
      EXPECT_THROW(run(c.change(*store)), fs::filesystem_error);
      EXPECT_EQ(onDisk(), before);
      // Packs the store's answers into a ContactsFile for expectChanged, which ignores version and
      // time. Online ids are gathered in the order n1, n2, n3, the order the setOnline case
      // expects.
      ContactsFile inMemory(1, at(0), run(store->contacts()), {});
      for (const auto* id : {"n1", "n2", "n3"}) {
        if (run(store->isOnline(id))) inMemory.onlineNodeIds.push_back(id);
      }
      c.expectChanged(inMemory);

      // Any later change writes the one that failed to persist as well.
      run(store->upsert(Contact("n9", "Later", std::nullopt, at(0), std::nullopt)));
      auto after = onDisk();
      // The later contact was appended, so dropping the last entry leaves the state that had
      // failed to persist: anna, ben and cara in the upsert case.
      after.contacts.pop_back();
      c.expectChanged(after);
    }
  }
}

TEST_F(ContactStoreTest, PersistCreatesMissingDirectories) {
  auto deep = dir_.path() / "a" / "b" / "c" / "contacts.json";
  auto store = makeStore(deep);
  run(store->upsert(anna()));
  EXPECT_EQ(ContactsFile::decode(files_->readFile(deep)).contacts, std::vector<Contact>{anna()});
}

TEST_F(ContactStoreTest, ConcurrentChangesAreAllKeptAndPersisted) {
  auto store = makeStore();
  constexpr int kCallers = 8, kEach = 10;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    // The thread number is captured by value because the loop variable changes while threads run.
    // It is part of each id, so the 8 callers produce 80 different ids, and a lost update shows as
    // a smaller count.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = "n" + std::to_string(t) + "-" + std::to_string(i);
        runtime_.blockOn(store->upsert(Contact(id, "L", std::nullopt, at(0), std::nullopt)));
        runtime_.blockOn(store->setOnline(true, id));
      }
    });
  }
  for (auto& t : callers) t.join();
  auto file = onDisk();
  EXPECT_EQ(file.contacts.size(), std::size_t(kCallers * kEach));
  EXPECT_EQ(file.onlineNodeIds.size(), std::size_t(kCallers * kEach));
  // The file must match memory at the end, so an older snapshot may not be written over a newer
  // one.
  EXPECT_EQ(file.contacts, run(store->contacts()));
}

// The reader gets only the container and takes its data from the file, so each finished change
// must already be there. Ben has no owner and is listed by his label, "Phone".
TEST_F(ContactStoreTest, TheSharedContactsReaderSeesEveryCompletedChange) {
  SharedContainer container(dir_.path() / "state");
  auto store = makeStore(container.contactsFile());
  run(store->upsert(anna()));
  run(store->upsert(ben()));
  run(store->setOnline(true, "n1"));
  EXPECT_EQ(SharedContacts::online(container), (std::vector<OnlineContact>{{anna(), "Anna"}}));
  run(store->setOnline(true, "n2"));
  EXPECT_EQ(SharedContacts::online(container),
            (std::vector<OnlineContact>{{anna(), "Anna"}, {ben(), "Phone"}}));
  run(store->setOnline(false, "n1"));
  EXPECT_EQ(SharedContacts::online(container), (std::vector<OnlineContact>{{ben(), "Phone"}}));
}

TEST_F(ContactStoreTest, AValueThatCannotBeStoredIsRefusedAndLaterChangesStillPersist) {
  auto store = makeStore();
  run(store->upsert(anna()));
  // The lone byte E9 is not valid UTF-8, so the contact cannot be encoded as JSON. Unlike a change
  // whose disk write failed, it must not stay in memory, where it would make each later persist
  // fail too.
  EXPECT_THROW(run(store->upsert(Contact("n5", "Caf\xE9", std::nullopt, at(0), std::nullopt))),
               nlohmann::json::exception);
  EXPECT_THROW(run(store->setOnline(true, "n\xFF")), nlohmann::json::exception);
  EXPECT_FALSE(run(store->isPaired("n5")));
  EXPECT_FALSE(run(store->isOnline("n\xFF")));
  run(store->upsert(ben()));
  EXPECT_EQ(onDisk().contacts, (std::vector<Contact>{anna(), ben()}));
}

}  // namespace
}  // namespace vesk
