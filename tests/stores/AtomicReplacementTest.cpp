// A process killed in the middle of persisting never leaves a truncated or
// mixed file: a child writes state after state, the parent kills it at a
// random moment and checks that the file holds one complete state.
//
// This binary must stay free of other tests: the parent forks, so it starts
// no threads of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <VeskKit/ContactStore.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SendQueue.hpp>
#include <chrono>
#include <functional>
#include <random>
#include <string>

#include "StoreTestSupport.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 12;

// Large enough that one file takes many write calls.
std::string bulk(int i) { return std::string(2000, char('a' + i % 26)) + std::to_string(i); }

Contact contactNumber(int i) {
  return Contact("node-" + std::to_string(i), bulk(i), "Owner " + std::to_string(i),
                 storetest::at(i), i);
}

SendQueue::Entry entryNumber(int i) {
  Uuid::Octets octets{};
  octets[14] = std::uint8_t(i >> 8);
  octets[15] = std::uint8_t(i);
  return SendQueue::Entry(Uuid(octets), "node", "/data/" + bulk(i), storetest::at(i), i);
}

// Runs `writeState(i)` for i = 0, 1, 2, ... in a child process, which
// reports each completed state on a pipe. After a random number of
// reports, and a random spin, the child is killed. Returns how many states
// had been reported complete.
int killWhileWriting(std::mt19937& random, const std::function<void(Runtime&, int)>& writeState) {
  int report[2];
  if (::pipe(report) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    try {
      Runtime runtime(1);
      for (int i = 0;; ++i) {
        writeState(runtime, i);
        char done = 'x';
        if (::write(report[1], &done, 1) != 1) ::_exit(4);
      }
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(report[1]);
  int wanted = std::uniform_int_distribution<int>(1, 25)(random);
  int seen = 0;
  char byte;
  while (seen < wanted && ::read(report[0], &byte, 1) == 1) ++seen;
  // Spin, not sleep: this only moves the kill to a random point of the
  // write that is under way.
  auto spinUntil = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
  while (std::chrono::steady_clock::now() < spinUntil) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer ended on its own with status " << status;
  return seen;
}

TEST(AtomicReplacement, AKilledContactStoreLeavesOneCompleteContactsFile) {
  storetest::TempDirectory dir;
  auto file = dir.path() / "contacts.json";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(file);
    int completed = killWhileWriting(random, [&](Runtime& runtime, int i) {
      static std::shared_ptr<ContactStore> store;
      if (!store) {
        store = std::make_shared<ContactStore>(runtime.executor(), file,
                                               std::make_shared<LocalFileManager>());
      }
      runtime.blockOn(store->upsert(contactNumber(i)));
    });
    auto stored = ContactsFile::decode(LocalFileManager().readFile(file));
    ASSERT_GE(int(stored.contacts.size()), completed) << "round " << round;
    for (std::size_t i = 0; i < stored.contacts.size(); ++i) {
      ASSERT_EQ(stored.contacts[i], contactNumber(int(i))) << "round " << round;
    }
  }
}

TEST(AtomicReplacement, AKilledSendQueueLeavesOneCompleteQueueFile) {
  storetest::TempDirectory dir;
  auto file = dir.path() / "send-queue.json";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(file);
    int completed = killWhileWriting(random, [&](Runtime& runtime, int i) {
      static std::shared_ptr<SendQueue> queue;
      if (!queue) {
        queue = std::make_shared<SendQueue>(runtime.executor(), file,
                                            std::make_shared<LocalFileManager>());
      }
      runtime.blockOn(queue->enqueue(entryNumber(i)));
    });
    auto stored = SendQueue::decode(LocalFileManager().readFile(file));
    ASSERT_GE(int(stored.size()), completed) << "round " << round;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i], entryNumber(int(i))) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vesk
