// Keeping a router's port mapping: which port is asked for, when it is
// renewed, what a failed renewal or a lapsed lease does, what answers are
// refused, and that stopping deletes the mapping without waiting on a
// router. Time is the test's own; each router answers from a script.

#include <gtest/gtest.h>

#include <PeerNet/detail/PortMapper.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portmap/FakePortMapping.hpp"
#include "portmap/ManualPortMapperClock.hpp"

using namespace std::chrono_literals;
using peernet::LogLevel;
using peernet::detail::PortMapper;
using peernet::detail::PortMapping;
using Endpoint = asio::ip::udp::endpoint;

namespace {

// The port the mapper is started with; scripts that grant a different one test how the mapper
// copes with it.
constexpr std::uint16_t kOurPort = 40000;
const auto kPublic = asio::ip::make_address("203.0.113.7");
// What the rig reports as the machine's only address, so an answer that names it as the external
// one must be refused.
const auto kOurAddress = asio::ip::make_address("192.168.1.20");

// An answer as the router grants it, whatever lifetime was asked. With the default lease of 3600 s
// the renewal is due after 1800 s.
PortMapping mapping(std::uint16_t port, std::chrono::seconds lease = 3600s,
                    asio::ip::address address = kPublic, std::string router = "192.168.1.1:5351") {
  return {Endpoint(address, port), lease, std::move(router)};
}

// What the mapper told the endpoint and logged, in order.
class Observed {
 public:
  // An empty optional means the address was withdrawn. The mapper calls this while the test thread
  // reads, hence the lock and the wake-up.
  void changed(const std::optional<PortMapping>& m) {
    std::lock_guard lock(mutex_);
    changes_.push_back(m);
    wake_.notify_all();
  }
  void log(const std::string& line) {
    std::lock_guard lock(mutex_);
    logs_.push_back(line);
    wake_.notify_all();
  }
  // Returns whatever has come after 10 s of real time, even if that is too little, so a caller
  // must check the size before it indexes. Changes that came before the call count too.
  std::vector<std::optional<PortMapping>> waitForChanges(std::size_t count) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, 10s, [&] { return changes_.size() >= count; });
    return changes_;
  }
  // Matches a part of any line logged so far, including those from before the call; false if none
  // turns up in 10 s.
  bool waitForLog(const std::string& part) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, 10s, [&] {
      for (auto& l : logs_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }
  // Does not wait, so it only proves that nothing more was told once the mapper is known to have
  // got past that point, for instance by being asleep again.
  std::vector<std::optional<PortMapping>> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::string logs() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (auto& l : logs_) all += l + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::optional<PortMapping>> changes_;
  std::vector<std::string> logs_;
};

// One mapper with two scripted routers and a manual clock. The test keeps shared ownership of the
// clock and scripts, so it can still read them after the mapper is gone.
struct Rig {
  std::shared_ptr<ManualPortMapperClock> clock = std::make_shared<ManualPortMapperClock>();
  std::shared_ptr<RouterScript> first = std::make_shared<RouterScript>();
  std::shared_ptr<RouterScript> second = std::make_shared<RouterScript>();
  Observed observed;
  // Declared after observed and so destroyed before it: the change and log callbacks write there
  // until the mapper has stopped.
  std::unique_ptr<PortMapper> mapper;
  // Written by the mapper's last call, read once it is joined.
  std::optional<std::size_t> unmapsWhenFinished;

  // Script the answers before calling this: a map() that finds its script empty throws, which the
  // mapper takes for a router's failure. The callbacks capture this, so the Rig must not move
  // afterwards.
  void start(PortMapper::Options options = {}) {
    std::vector<std::unique_ptr<peernet::detail::PortMappingProtocol>> protocols;
    // The order is the order of asking: second gets a call only once first has failed or given an
    // unusable answer.
    protocols.push_back(std::make_unique<FakePortMapping>("first", first));
    protocols.push_back(std::make_unique<FakePortMapping>("second", second));
    mapper = std::make_unique<PortMapper>(
        std::move(protocols), kOurPort, [] { return std::vector<asio::ip::address>{kOurAddress}; },
        [this](const std::optional<PortMapping>& m) { observed.changed(m); },
        [this](LogLevel, std::string_view line) { observed.log(std::string(line)); }, clock,
        options, [this] { unmapsWhenFinished = first->unmapped().size(); });
  }
};

}  // namespace

// The plain life of a mapping: granted, renewed at half of 3600 s, deleted at the end.
TEST(PortMapperTest, AsksForOurOwnPortAndRenewsAtHalfTheLease) {
  Rig rig;
  rig.first->answer(mapping(kOurPort));
  rig.first->answer(mapping(kOurPort));
  rig.start();

  auto changes = rig.observed.waitForChanges(1);
  ASSERT_EQ(changes.size(), 1u);
  ASSERT_TRUE(changes[0]);
  EXPECT_EQ(changes[0]->external, Endpoint(kPublic, kOurPort));
  EXPECT_EQ(changes[0]->router, "192.168.1.1:5351");
  auto calls = rig.first->waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].internalPort, kOurPort);
  EXPECT_EQ(calls[0].externalPort, kOurPort);
  EXPECT_EQ(calls[0].lifetime, 3600s);

  // Wait for the sleep before moving the clock. The deadline is set from the time the mapper
  // reads, so an earlier advance would shift it.
  EXPECT_EQ(rig.clock->waitForSleeper(), 1800s);
  rig.clock->advance(1799s);
  // Not due yet: still asleep, with exactly a second to go.
  EXPECT_EQ(rig.clock->waitForSleeper(), 1s);
  EXPECT_EQ(rig.first->callCount(), 1u);
  rig.clock->advance(1s);
  // The call is recorded before its answer is taken, so this alone does not show that the renewal
  // was handled; the next sleep does.
  calls = rig.first->waitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].externalPort, kOurPort);
  // The deadline just reached no longer counts as pending, so this can only be the sleep after the
  // renewal.
  EXPECT_EQ(rig.clock->waitForSleeper(), 1800s);
  // Renewed in place: nothing new to tell.
  EXPECT_EQ(rig.observed.changes().size(), 1u);
  EXPECT_TRUE(rig.second->callCount() == 0u);

  // Destroying the mapper joins its thread, so the list of deletions is final when it is read.
  rig.mapper.reset();
  auto unmapped = rig.first->unmapped();
  ASSERT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(unmapped[0].external, Endpoint(kPublic, kOurPort));
}

// The router gives 40001 for 600 s where 40000 for 3600 s was asked. The renewal must come after
// 300 s and ask for 40001, or the external port could change under the peers.
TEST(PortMapperTest, RenewsThePortAndLeaseTheRouterGave) {
  Rig rig;
  rig.first->answer(mapping(40001, 600s));  // our port was taken there
  rig.first->answer(mapping(40001, 600s));
  rig.start();
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
  rig.clock->advance(300s);
  auto calls = rig.first->waitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].externalPort, 40001);
  ASSERT_EQ(rig.observed.changes().size(), 1u);
  EXPECT_EQ(rig.observed.changes()[0]->external.port(), 40001);
}

// The shorter of the two counts: 86400 s given and 600 s asked make a renewal after 300 s, not
// after 43200 s.
TEST(PortMapperTest, ALeaseLongerThanAskedIsRenewedAsAsked) {
  Rig rig;
  rig.first->answer(mapping(kOurPort, 86400s));
  rig.start(PortMapper::Options{.lifetime = 600s});
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
}

// A lease of 0 means the mapping has no end. Halving it would leave no pause between renewals, so
// the 600 s asked stand in for it and give 300 s.
TEST(PortMapperTest, AMappingWithoutLeaseIsCheckedAsThoughItHadTheOneAsked) {
  Rig rig;
  rig.first->answer(mapping(kOurPort, 0s));
  rig.start(PortMapper::Options{.lifetime = 600s});
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
}

TEST(PortMapperTest, TriesTheNextProtocolWhenTheFirstFindsNoRouter) {
  Rig rig;
  rig.first->answer(std::string("no router answered"));
  // The router text differs from the default one, which lets the test tell whose mapping was
  // reported.
  rig.second->answer(mapping(kOurPort, 3600s, kPublic, "192.168.1.1:49152"));
  rig.second->answer(mapping(kOurPort, 3600s, kPublic, "192.168.1.1:49152"));
  rig.start();
  auto changes = rig.observed.waitForChanges(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->router, "192.168.1.1:49152");
  EXPECT_EQ(rig.clock->waitForSleeper(), 1800s);
  rig.clock->advance(1800s);
  // Renewals go to the router that gave it.
  EXPECT_EQ(rig.second->waitForCalls(2).size(), 2u);
  EXPECT_EQ(rig.first->callCount(), 1u);
}

// When the very first round fails with both protocols, the mapper ends its thread instead of
// trying again later. After a mapping has once been held it does keep asking, as the lapsed lease
// test shows.
TEST(PortMapperTest, GivesUpWithEachCauseWhenNoRouterMapsAPort) {
  Rig rig;
  rig.first->answer(std::string("no gateway to ask"));
  rig.second->answer(std::string("the router refused the mapping: 606"));
  rig.start();
  ASSERT_TRUE(rig.observed.waitForLog("port mapping: none"));
  rig.mapper.reset();  // the thread has ended by itself: this returns
  auto logs = rig.observed.logs();
  EXPECT_NE(logs.find("first: no gateway to ask"), std::string::npos) << logs;
  EXPECT_NE(logs.find("second: the router refused the mapping: 606"), std::string::npos) << logs;
  EXPECT_TRUE(rig.observed.changes().empty());
  EXPECT_TRUE(rig.first->unmapped().empty());
  EXPECT_EQ(rig.clock->sleeperCount(), 0u);
  // An empty optional does not equal 0, so this also proves that the final callback ran.
  EXPECT_EQ(rig.unmapsWhenFinished, 0u);
}

// A refused answer is still a mapping that the router has made, so each must be deleted by the
// protocol that got it, though the endpoint never hears of it.
TEST(PortMapperTest, AnAnswerThatMakesNoSenseIsDeletedAndNotReported) {
  Rig rig;
  // This address is private as well, yet the log expected below names the more telling reason,
  // that it is our own.
  rig.first->answer(mapping(kOurPort, 3600s, kOurAddress));
  rig.second->answer(mapping(0));
  rig.start();
  ASSERT_TRUE(rig.observed.waitForLog("port mapping: none"));
  rig.mapper.reset();
  EXPECT_TRUE(rig.observed.changes().empty());
  EXPECT_EQ(rig.first->unmapped().size(), 1u);
  EXPECT_EQ(rig.second->unmapped().size(), 1u);
  auto logs = rig.observed.logs();
  EXPECT_NE(logs.find("claims our own address 192.168.1.20"), std::string::npos) << logs;
  EXPECT_NE(logs.find("mapped port 0"), std::string::npos) << logs;
}

// Calls the check directly, without thread, clock or router. It returns the reason for a refusal,
// or an empty string for a usable answer.
TEST(PortMapperTest, ImplausibleAnswers) {
  struct Case {
    const char* address;
    std::uint16_t port;
    std::chrono::seconds lease;
    const char* why;  // empty: usable
  };
  const Case cases[] = {
      {"203.0.113.7", 40000, 3600s, ""},
      {"203.0.113.7", 40000, 0s, ""},  // no lease: until deleted
      {"0.0.0.0", 40000, 3600s, "no public address"},
      {"203.0.113.7", 0, 3600s, "port 0"},
      {"127.0.0.1", 40000, 3600s, "not one"},
      {"224.0.0.1", 40000, 3600s, "not one"},
      {"10.1.2.3", 40000, 3600s, "private"},
      {"172.20.0.1", 40000, 3600s, "private"},
      {"192.168.0.1", 40000, 3600s, "private"},
      {"100.64.0.1", 40000, 3600s, "private"},
      {"169.254.1.1", 40000, 3600s, "private"},
      {"255.255.255.255", 40000, 3600s, "private"},
      {"198.51.100.20", 40000, 3600s, "our own address"},
      {"203.0.113.7", 40000, 10s, "too short"},
  };
  // The first would pass as public if it were not in this list. The IPv6 entry makes sure that a
  // list of mixed families does no harm.
  std::vector<asio::ip::address> own{asio::ip::make_address("198.51.100.20"),
                                     asio::ip::make_address("fe80::1")};
  for (const auto& c : cases) {
    auto why = PortMapper::implausible(
        {Endpoint(asio::ip::make_address(c.address), c.port), c.lease, "r"}, own);
    // A usable answer must give exactly the empty string; for the others a part of the reason is
    // enough, so the wording around it may change.
    if (*c.why == 0)
      EXPECT_EQ(why, "") << c.address << ":" << c.port;
    else
      EXPECT_NE(why.find(c.why), std::string::npos) << c.address << ":" << c.port << " -> " << why;
  }
  // An IPv4-mapped form of our own address is our own address.
  EXPECT_NE(PortMapper::implausible(
                {Endpoint(asio::ip::make_address("::ffff:198.51.100.20"), 1), 3600s, "r"}, own),
            "");
}

// With a lease of 600 s the renewal at 300 s and the retry at 360 s fail, and the one at 420 s
// succeeds. All fall within the lease, so the address stays valid throughout.
TEST(PortMapperTest, AFailedRenewalIsRetriedUntilTheLeaseEnds) {
  Rig rig;
  rig.first->answer(mapping(kOurPort, 600s));
  rig.first->answer(std::string("did not answer within 2000 ms"));
  rig.first->answer(std::string("did not answer within 2000 ms"));
  rig.first->answer(mapping(kOurPort, 600s));
  rig.start();
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
  rig.clock->advance(300s);
  EXPECT_EQ(rig.clock->waitForSleeper(), 60s);
  rig.clock->advance(60s);
  EXPECT_EQ(rig.clock->waitForSleeper(), 60s);
  rig.clock->advance(60s);
  ASSERT_EQ(rig.first->waitForCalls(4).size(), 4u);
  // Renewed: the next renewal is half a lease from now.
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
  // The two failures were not reported as changes, since the mapping still held.
  EXPECT_EQ(rig.observed.changes().size(), 1u);
  EXPECT_TRUE(rig.observed.waitForLog("renewed"));
}

// Granted at 0 s, refused at 50 s and 100 s, nothing at 400 s, granted again at 700 s: five calls
// to the first router in all.
TEST(PortMapperTest, ALapsedLeaseWithdrawsTheAddressThenAsksAnew) {
  Rig rig;
  rig.first->answer(mapping(kOurPort, 100s));
  rig.first->answer(std::string("refused"));  // at 50 s
  rig.first->answer(std::string("refused"));  // at 100 s: the lease is over
  rig.first->answer(std::string("no router answered"));
  rig.second->answer(std::string("no gateway to ask"));
  rig.first->answer(mapping(kOurPort, 100s));
  // The retry interval is longer than the 50 s left after the first refusal, so an uncapped retry
  // would come at 110 s, after the lease has ended.
  rig.start(PortMapper::Options{.lifetime = 100s, .retryEvery = 60s, .restartEvery = 300s});
  EXPECT_EQ(rig.clock->waitForSleeper(), 50s);
  rig.clock->advance(50s);
  // The retry comes no later than the lease's end.
  EXPECT_EQ(rig.clock->waitForSleeper(), 50s);
  rig.clock->advance(50s);
  auto changes = rig.observed.waitForChanges(2);
  ASSERT_EQ(changes.size(), 2u);
  // The empty change tells the endpoint to stop using the address.
  EXPECT_FALSE(changes[1]);
  EXPECT_TRUE(rig.observed.waitForLog("port mapping: lost 203.0.113.7:40000"));
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
  rig.clock->advance(300s);
  // Nothing to be had: it keeps asking, no louder.
  EXPECT_EQ(rig.clock->waitForSleeper(), 300s);
  rig.clock->advance(300s);
  changes = rig.observed.waitForChanges(3);
  ASSERT_EQ(changes.size(), 3u);
  ASSERT_TRUE(changes[2]);
  EXPECT_EQ(changes[2]->external.port(), kOurPort);
  auto calls = rig.first->waitForCalls(5);
  ASSERT_EQ(calls.size(), 5u);
  // The new start asks for our own port again.
  EXPECT_EQ(calls[4].externalPort, kOurPort);
  // That line belongs to giving up at the start; a failed round after a loss must not log it.
  EXPECT_EQ(rig.observed.logs().find("port mapping: none"), std::string::npos);
}

// Port and router stay the same and only the address differs, which is enough for a second change;
// an identical renewal gives none.
TEST(PortMapperTest, ARenewalThatMovesThePublicAddressIsReported) {
  Rig rig;
  auto moved = asio::ip::make_address("203.0.113.99");
  rig.first->answer(mapping(kOurPort));
  rig.first->answer(mapping(kOurPort, 3600s, moved));
  rig.start();
  EXPECT_EQ(rig.clock->waitForSleeper(), 1800s);
  rig.clock->advance(1800s);
  auto changes = rig.observed.waitForChanges(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1]->external, Endpoint(moved, kOurPort));
}

TEST(PortMapperTest, StoppingDoesNotWaitForARouterAndStillDeletesWhatItGave) {
  Rig rig;
  // Must come before start(), or the router could answer before the test gets to stop the mapper.
  rig.first->hold();
  rig.first->answer(mapping(kOurPort));
  rig.start();
  // The fake records the call before it blocks, so from here on the mapper's thread is inside
  // map().
  rig.first->waitForCalls(1);
  // The router has not answered: stop() returns regardless.
  rig.mapper->stop();
  // Must come before the reset, which joins a thread that cannot leave map() while the router is
  // held.
  rig.first->open();
  rig.mapper.reset();
  // What it granted meanwhile is deleted, and the next protocol never asked.
  EXPECT_EQ(rig.first->unmapped().size(), 1u);
  EXPECT_TRUE(rig.second->callCount() == 0u);
  EXPECT_EQ(rig.clock->sleeperCount(), 0u);
}

TEST(PortMapperTest, StoppingWakesItFromItsWaitForTheRenewal) {
  Rig rig;
  rig.first->answer(mapping(kOurPort));
  rig.start();
  // Makes sure the thread is really asleep, so that the reset has a wait to interrupt.
  EXPECT_EQ(rig.clock->waitForSleeper(), 1800s);
  rig.mapper.reset();
  EXPECT_EQ(rig.first->unmapped().size(), 1u);
  // An interrupted sleep must not pass for a renewal that is due.
  EXPECT_EQ(rig.first->callCount(), 1u);
  EXPECT_TRUE(rig.observed.waitForLog("port mapping: removed 203.0.113.7:40000"));
  // Its last word comes after the delete.
  EXPECT_EQ(rig.unmapsWhenFinished, 1u);
}
