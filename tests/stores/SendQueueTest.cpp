/*
 * Tests the send queue, which keeps its entries in memory and rewrites one JSON array on disk
 * after a change. The operations are coroutines; run() blocks the test until one finishes, and
 * pending() and onDisk() then show the two sides. These can differ: a failed write leaves the
 * change in memory, and the next successful write brings the file up to date. Queues from
 * makeQueue() share a file manager, so armed failures and call counts carry over from one queue to
 * the next within a test.
 */
#include <gtest/gtest.h>

#include <VeskKit/Runtime.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/VeskError.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <memory>
#include <string>
#include <support/FaultyFileManager.hpp>
#include <vector>

#include "StoreTestSupport.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Call = FaultyFileManager::Call;
using Entry = SendQueue::Entry;
using storetest::at;

// Builds recognisable ids: id(1) reads AB000000-0000-0000-0000-000000000001. The leading 0xAB puts
// letters in the text, so upper and lower case can be told apart.
Uuid id(std::uint8_t n) {
  Uuid::Octets octets{};
  octets[0] = 0xAB;
  octets[15] = n;
  return Uuid(octets);
}

Entry entry(std::uint8_t n, std::string nodeId, std::int64_t queuedAtSeconds,
            std::int64_t attempts = 0) {
  return Entry(id(n), std::move(nodeId), "/home/me/file" + std::to_string(n) + ".txt",
               at(queuedAtSeconds), attempts);
}

class SendQueueTest : public ::testing::Test {
 protected:
  // Does not call load(), so a test reads the file of an earlier queue only when it asks to.
  std::shared_ptr<SendQueue> makeQueue() {
    return std::make_shared<SendQueue>(runtime_.executor(), fileURL(), files_);
  }
  fs::path fileURL() const { return dir_.path() / "state" / "send-queue.json"; }
  std::vector<Entry> onDisk() const { return SendQueue::decode(files_->readFile(fileURL())); }
  template <class T>
  T run(asio::awaitable<T> work) {
    return runtime_.blockOn(std::move(work));
  }

  storetest::TempDirectory dir_;
  Runtime runtime_{2};
  std::shared_ptr<FaultyFileManager> files_ = std::make_shared<FaultyFileManager>();
};

// Reads the file with a parser other than the one that wrote it. Objects come in as lists of
// pairs, which keeps the keys in file order for the sort check. bool is tested before int because
// Python's bool is a subclass of int, and \Z, unlike $, does not match before a trailing newline.
const char* const kQueueFileShape = R"PY(
import json, re, sys
DATE = re.compile(r'\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\Z')
text = open(sys.argv[1], encoding='utf-8').read()
doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
def form(v):
    if isinstance(v, bool): return 'bool'
    if isinstance(v, int): return 'int'
    if isinstance(v, str): return 'date' if DATE.match(v) else 'str'
    return type(v).__name__
print(type(doc).__name__, len(doc))
for e in doc:
    keys = [k for k, _ in e]
    print('sorted' if keys == sorted(keys) else 'UNSORTED',
          ' '.join(k + ':' + form(v) for k, v in e), dict(e)['id'], dict(e)['queuedAt'])
print('pretty' if len(text.splitlines()) > 1 else 'one line')
)PY";

TEST_F(SendQueueTest, FileIsATopLevelArrayOfEntriesWithSortedKeys) {
  auto queue = makeQueue();
  run(queue->load());
  EXPECT_TRUE(run(queue->pending()).empty());
  run(queue->enqueue(entry(1, "n1", 0)));
  EXPECT_EQ(onDisk(), std::vector<Entry>{entry(1, "n1", 0)});
  // The extra 250 ms are dropped when the entry is written: the file says 10:05:05 and the
  // reloaded entry holds at(5), while the quotes and the non-ASCII letter in the path survive.
  run(queue->enqueue(
      Entry(id(2), "n2", "/tmp/caf\xC3\xA9 \"x\".txt", at(5) + std::chrono::milliseconds(250), 3)));
  EXPECT_EQ(storetest::runPython(dir_.path(), kQueueFileShape, fileURL()),
            "list 2\n"
            "sorted attempts:int id:str nodeId:str path:str queuedAt:date "
            "AB000000-0000-0000-0000-000000000001 2024-03-01T10:05:00Z\n"
            "sorted attempts:int id:str nodeId:str path:str queuedAt:date "
            "AB000000-0000-0000-0000-000000000002 2024-03-01T10:05:05Z\n"
            "pretty\n");
  auto reloaded = makeQueue();
  run(reloaded->load());
  EXPECT_EQ(run(reloaded->pending()),
            (std::vector<Entry>{entry(1, "n1", 0),
                                Entry(id(2), "n2", "/tmp/caf\xC3\xA9 \"x\".txt", at(5), 3)}));

  run(queue->remove(id(1)));
  run(queue->remove(id(2)));
  EXPECT_EQ(storetest::readText(fileURL()), "[]");
}

TEST_F(SendQueueTest, DecodingTakesMissingAttemptsAsZeroAndRequiresTheRest) {
  // Left open so each case can add the remaining keys. The id is in lower case, yet must compare
  // equal to id(1).
  const std::string head = R"({"id": "ab000000-0000-0000-0000-000000000001", "nodeId": "n1", )";
  struct Case {
    std::string document;
    std::optional<std::int64_t> attempts;  // nullopt: fails to decode
  };
  const Case cases[] = {
      {"[" + head + R"("path": "/f", "queuedAt": "2024-03-01T10:05:00Z"}])", 0},
      {"[" + head + R"("path": "/f", "queuedAt": "2024-03-01T10:05:00Z", "attempts": null}])", 0},
      {"[" + head + R"("path": "/f", "queuedAt": "2024-03-01T10:05:00Z", "attempts": 4,
                       "priority": "high"}])",
       4},
      {"[" + head + R"("path": "/f"}])", std::nullopt},
      {"[" + head + R"("path": "/f", "queuedAt": "2024-03-01T10:05:00Z", "attempts": 1.5}])",
       std::nullopt},
      {R"([{"id": "not-a-uuid", "nodeId": "n1", "path": "/f", "queuedAt": "2024-03-01T10:05:00Z"}])",
       std::nullopt},
      {R"([{"nodeId": "n1", "path": "/f", "queuedAt": "2024-03-01T10:05:00Z"}])", std::nullopt},
      {"[" + head + R"("queuedAt": "2024-03-01T10:05:00Z"}])", std::nullopt},
      {R"({"entries": []})", std::nullopt},
      {R"([1])", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.attempts) {
      EXPECT_EQ(SendQueue::decode(asBytes(c.document)),
                (std::vector<Entry>{Entry(id(1), "n1", "/f", at(0), *c.attempts)}))
          << c.document;
    } else {
      EXPECT_THROW(SendQueue::decode(asBytes(c.document)), nlohmann::json::exception) << c.document;
    }
  }
}

// load() may replace the old list only once the new one is complete. Both a document that does not
// decode and a file that cannot be read leave the entry queued earlier in place, even though the
// disk no longer holds it.
TEST_F(SendQueueTest, FailedLoadLeavesTheQueueAsItWas) {
  auto queue = makeQueue();
  run(queue->enqueue(entry(1, "n1", 0)));
  storetest::writeText(fileURL(), R"([{"id": "AB000000-0000-0000-0000-000000000002"}])");
  EXPECT_THROW(run(queue->load()), nlohmann::json::exception);
  files_->failNext(Call::readFile);
  EXPECT_THROW(run(queue->load()), fs::filesystem_error);
  EXPECT_EQ(run(queue->pending()), std::vector<Entry>{entry(1, "n1", 0)});
  // A missing file, by contrast, is a successful load of nothing: it discards the entry in memory
  // and does not create a file.
  fs::remove(fileURL());
  run(queue->load());
  EXPECT_TRUE(run(queue->pending()).empty());
  EXPECT_FALSE(fs::exists(fileURL()));
}

// A queue that took a failure to read for an empty file would overwrite
// the real one at its next change.
TEST_F(SendQueueTest, LoadTakesOnlyAMissingFileForEmpty) {
  auto writer = makeQueue();
  run(writer->enqueue(entry(1, "n1", 0)));
  run(writer->enqueue(entry(2, "n2", 5)));
  const std::vector<Entry> both{entry(1, "n1", 0), entry(2, "n2", 5)};
  const auto good = storetest::readText(fileURL());
  for (const auto& c : storetest::loadCases(fileURL(), *files_)) {
    SCOPED_TRACE(c.what);
    auto queue = makeQueue();
    c.spoil();
    if (c.fails) {
      EXPECT_THROW(run(queue->load()), fs::filesystem_error);
    } else {
      run(queue->load());
    }
    EXPECT_EQ(run(queue->pending()), c.found ? both : std::vector<Entry>{});
    files_->clearAll();
    fs::remove(fileURL());
    storetest::writeText(fileURL(), good);
  }
  // Just the two enqueues above: no load, failed or not, may write.
  EXPECT_EQ(files_->calls(Call::writeAtomically), 2);
}

TEST_F(SendQueueTest, AChangeBeingWrittenLetsOtherOperationsRun) {
  auto gated = std::make_shared<storetest::GatedFileManager>();
  auto queue = std::make_shared<SendQueue>(runtime_.executor(), fileURL(), gated);
  auto writing =
      asio::co_spawn(runtime_.executor(), queue->enqueue(entry(1, "n1", 0)), asio::use_future);
  // From here the write is known to be held inside the file manager. pending() needs the queue's
  // strand, so it can finish now only if enqueue() gave the strand up while it waits for the disk.
  ASSERT_TRUE(gated->waitForWrite());
  auto reading = asio::co_spawn(runtime_.executor(), queue->pending(), asio::use_future);
  const bool ran = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The gate opens before ran is asserted: a fatal assertion returns at once, and with the gate
  // shut the write would be left stuck.
  gated->open();
  writing.get();
  ASSERT_TRUE(ran) << "the queue waited for the disk on its strand";
  EXPECT_EQ(onDisk(), std::vector<Entry>{entry(1, "n1", 0)});
}

TEST_F(SendQueueTest, DuplicatesAreKeptAndRemovedTogether) {
  auto queue = makeQueue();
  run(queue->enqueue(entry(1, "n1", 0)));
  run(queue->enqueue(entry(2, "n1", 1)));
  run(queue->enqueue(entry(1, "n1", 0)));
  EXPECT_EQ(onDisk().size(), 3u);
  run(queue->remove(id(1)));
  EXPECT_EQ(run(queue->pending()), std::vector<Entry>{entry(2, "n1", 1)});
  EXPECT_EQ(onDisk(), std::vector<Entry>{entry(2, "n1", 1)});

  files_->resetCounts();
  auto before = storetest::readText(fileURL());
  // Removing an unknown id still writes the file once, with the same text.
  // AFailedPersistKeepsTheChangeAndTheNextPersistWritesIt relies on this to trigger a write
  // without changing the queue.
  run(queue->remove(id(9)));
  EXPECT_EQ(files_->calls(Call::writeAtomically), 1);
  EXPECT_EQ(storetest::readText(fileURL()), before);
}

TEST_F(SendQueueTest, RecordAttemptCountsKnownEntriesAndIgnoresUnknownOnes) {
  auto queue = makeQueue();
  run(queue->enqueue(entry(1, "n1", 0)));
  run(queue->enqueue(entry(1, "n1", 0, 7)));  // a duplicate: only the first counts
  // Each attempt is stored at once, with one write, so the count survives a restart. The duplicate
  // with the same id keeps its 7.
  for (std::int64_t expected = 1; expected <= 3; ++expected) {
    files_->resetCounts();
    EXPECT_EQ(run(queue->recordAttempt(id(1))), expected);
    EXPECT_EQ(files_->calls(Call::writeAtomically), 1);
    EXPECT_EQ(onDisk()[0].attempts(), expected);
    EXPECT_EQ(onDisk()[1].attempts(), 7);
  }
  files_->resetCounts();
  // For an unknown id the answer is 0 and the disk is not touched, unlike remove(). The first
  // attempt on a fresh entry gives 1, so the two can be told apart.
  EXPECT_EQ(run(queue->recordAttempt(id(2))), 0);
  EXPECT_EQ(files_->calls(Call::writeAtomically), 0);
  EXPECT_EQ(files_->calls(Call::createDirectories), 0);
  EXPECT_EQ(SendQueue::maxAttempts, 5);

  // A count read from a file never overflows.
  run(queue->enqueue(entry(3, "n1", 0, std::numeric_limits<std::int64_t>::max())));
  EXPECT_EQ(run(queue->recordAttempt(id(3))), std::numeric_limits<std::int64_t>::max());
}

TEST_F(SendQueueTest, EntriesForAContactAreOldestFirstWithTiesInQueueOrder) {
  auto queue = makeQueue();
  // 10:05, another contact, 10:01, 10:03, 10:01 again.
  for (const auto& e : {entry(1, "n1", 0), entry(2, "n2", -600), entry(3, "n1", -240),
                        entry(4, "n1", -120), entry(5, "n1", -240)}) {
    run(queue->enqueue(e));
  }
  std::vector<Uuid> order;
  for (const auto& e : run(queue->entries("n1"))) order.push_back(e.id());
  // -240 s is 10:01, so entries 3 and 5 tie and stay in the order they were queued; 4 at 10:03 and
  // 1 at 10:05 follow. An unstable sort could swap 3 and 5.
  EXPECT_EQ(order, (std::vector<Uuid>{id(3), id(5), id(4), id(1)}));
  EXPECT_TRUE(run(queue->entries("N1")).empty());
  EXPECT_EQ(run(queue->pending()).front().id(), id(1));  // the queue itself is untouched
}

// An exception here means not stored; it does not mean not changed. A caller that answers a failed
// enqueue() by calling it again would queue the entry twice, as duplicates are kept.
TEST_F(SendQueueTest, AFailedPersistKeepsTheChangeAndTheNextPersistWritesIt) {
  struct Case {
    const char* what;
    // recordAttempt() returns a count, so its case wraps it in a coroutine that drops the result
    // and fits this signature.
    std::function<asio::awaitable<void>(SendQueue&)> change;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      {"enqueue",
       [](SendQueue& q) { return q.enqueue(entry(3, "n3", 3)); },
       {entry(1, "n1", 1), entry(2, "n2", 2), entry(3, "n3", 3)}},
      {"remove", [](SendQueue& q) { return q.remove(id(1)); }, {entry(2, "n2", 2)}},
      {"recordAttempt",
       [](SendQueue& q) -> asio::awaitable<void> { co_await q.recordAttempt(id(2)); },
       {entry(1, "n1", 1), entry(2, "n2", 2, 1)}},
  };
  for (auto failing : {Call::createDirectories, Call::writeAtomically}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " with " + FaultyFileManager::name(failing) + " failing");
      fs::remove_all(fileURL());
      auto queue = makeQueue();
      run(queue->enqueue(entry(1, "n1", 1)));
      run(queue->enqueue(entry(2, "n2", 2)));
      files_->failNext(failing);
      EXPECT_THROW(run(c.change(*queue)), fs::filesystem_error);
      EXPECT_EQ(onDisk(), (std::vector<Entry>{entry(1, "n1", 1), entry(2, "n2", 2)}));
      EXPECT_EQ(run(queue->pending()), c.expected);
      // No entry has this id; the call is here for the write it makes, which carries the earlier
      // change to disk.
      run(queue->remove(id(99)));
      EXPECT_EQ(onDisk(), c.expected);
    }
  }
}

TEST_F(SendQueueTest, AnEntryThatCannotBeStoredIsRefusedAndLaterChangesStillPersist) {
  auto queue = makeQueue();
  run(queue->enqueue(entry(1, "n1", 0)));
  // Linux file names are bytes; this one is Latin-1, not UTF-8. Stored text
  // could not name the same file again, so it is refused in words.
  try {
    run(queue->enqueue(Entry(id(2), "n1", "/home/me/caf\xE9.txt", at(0), 0)));
    ADD_FAILURE() << "queued a path that cannot be stored";
  } catch (const VeskError& error) {
    // The byte \xE9 shows up as U+FFFD, so the message itself is valid UTF-8.
    EXPECT_EQ(error, VeskError::transferFailed(
                         "path is not valid UTF-8: \"/home/me/caf\xEF\xBF\xBD.txt\""));
  }
  EXPECT_THROW(run(queue->enqueue(Entry(id(4), "n\xFF", "/home/me/a.txt", at(0), 0))), VeskError);
  // Refusal, unlike a failed write, must leave memory unchanged. The whole array is written each
  // time, so one entry that cannot be encoded would make every later write fail too.
  EXPECT_EQ(run(queue->pending()), std::vector<Entry>{entry(1, "n1", 0)});
  run(queue->enqueue(entry(3, "n1", 0)));
  EXPECT_EQ(onDisk(), (std::vector<Entry>{entry(1, "n1", 0), entry(3, "n1", 0)}));
}

}  // namespace
}  // namespace vesk
