/*
 * Drives an OfferNotifier against a mock notification server on a private bus, in both directions:
 * the calls it makes for offers, and the answers it reports when the server emits signals. Answers
 * come from the notifier's thread, so they are queued under a lock until the test thread takes
 * them. The tests count on the mock numbering notifications from 1 in the order they are raised.
 * To show that a signal was ignored, they send a valid one after it and check that its answer is
 * the next and the last.
 */
#include <gtest/gtest.h>

#include <VeskHost/OfferNotifier.hpp>
#include <condition_variable>
#include <deque>
#include <desktop/MockNotificationServer.hpp>
#include <mutex>

namespace vesk::host {
namespace {

using Answer = OfferNotifier::Answer;

const Uuid first = *Uuid::parse("0B8C6A3E-5D2F-4E1A-9C7B-3F6E2D1A0B9C");
const Uuid second = *Uuid::parse("11111111-2222-3333-4444-555555555555");

// Answers as the notifier reports them, from its thread.
class Answers {
 public:
  // The callback keeps a pointer to this object, which must therefore outlive the notifier.
  OfferNotifier::OnAnswer recorder() {
    return [this](const Uuid& id, Answer answer) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(id, answer);
      changed_.notify_all();
    };
  }
  std::optional<std::pair<Uuid, Answer>> next() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an answer that came earlier is not missed. After
    // 20 seconds the result is empty, which makes the comparison in the test fail instead of
    // hanging it.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !answers_.empty(); })) {
      return std::nullopt;
    }
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Uuid, Answer>> answers_;
};

std::string stringAt(GVariant* tuple, gsize index) {
  GVariant* child = g_variant_get_child_value(tuple, index);
  // The string belongs to the child, so it is copied before the reference is dropped.
  std::string out = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return out;
}

class OfferNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise use a null
    // notifier.
    if (!server_.started()) GTEST_FAIL() << "no session bus with a mock notification server";
    notifier_ = OfferNotifier::connect(answers_.recorder(), server_.address());
    ASSERT_NE(notifier_, nullptr);
  }

  // Notifies `offer` and returns the arguments the server received.
  std::shared_ptr<GVariant> notify(OfferNotifier::Offer offer) {
    notifier_->notify(std::move(offer));
    // Takes the Notify call off the server's queue, so a test's own nextCall() sees what follows
    // it. The arguments are null when no call came in time.
    auto call = server_.nextCall();
    EXPECT_EQ(call.method, "Notify");
    return call.args;
  }

  // Members are destroyed in reverse order: the notifier goes first, while the answers it writes
  // to and the bus it talks to still exist.
  MockNotificationServer server_;
  Answers answers_;
  std::unique_ptr<OfferNotifier> notifier_;
};

TEST_F(OfferNotifierTest, RaisesTheOfferWithAcceptAndDeclineAndEscapesItsText) {
  auto args = notify({first, "Ann · Laptop", "<b>plan</b> & notes.pdf", 2'500'000});
  ASSERT_TRUE(args);
  // Checked before the fields are read by position: 3 is the summary, 4 the body and 5 the
  // actions.
  ASSERT_TRUE(g_variant_is_of_type(args.get(), G_VARIANT_TYPE("(susssasa{sv}i)")))
      << g_variant_get_type_string(args.get());
  EXPECT_EQ(stringAt(args.get(), 0), "Vesk");
  EXPECT_EQ(stringAt(args.get(), 3), "Receive a file from Ann · Laptop?");
  // The body may be read as markup, so the file name is escaped. Sizes here are decimal: 2,500,000
  // bytes is 2.5 MB, with a no-break space.
  EXPECT_EQ(stringAt(args.get(), 4), "&lt;b&gt;plan&lt;/b&gt; &amp; notes.pdf (2.5\u00a0MB)");
  GVariant* actions = g_variant_get_child_value(args.get(), 5);
  gsize count = 0;
  const gchar** texts = g_variant_get_strv(actions, &count);
  // The list alternates between an action's key, which comes back in the signal, and its label.
  EXPECT_EQ(std::vector<std::string>(texts, texts + count),
            (std::vector<std::string>{"accept", "Accept", "decline", "Decline"}));
  // Just the array was allocated; the strings belong to `actions`, so they had to be copied before
  // its release.
  g_free(texts);
  g_variant_unref(actions);
}

TEST_F(OfferNotifierTest, TheActionTheUserTakesReachesTheCallbackOnce) {
  notify({first, "Ann", "a.txt", 1});   // the mock numbers it 1
  notify({second, "Ben", "b.txt", 2});  // and this 2

  // Another notification's action, and a click on the body, answer nothing.
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(99), "accept"));
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(1), "default"));
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(2), "decline"));
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(1), "accept"));
  // A second action on an answered notification is not reported again.
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(2), "accept"));

  // Answers follow the order of the actions, not that of the offers.
  EXPECT_EQ(answers_.next(), std::make_pair(second, Answer::decline));
  EXPECT_EQ(answers_.next(), std::make_pair(first, Answer::accept));

  // Signals arrive in order: once this one is answered, the repeat was seen.
  auto third = Uuid::random();
  notify({third, "Cy", "c.txt", 3});
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(3), "accept"));
  EXPECT_EQ(answers_.next(), std::make_pair(third, Answer::accept));
  EXPECT_EQ(answers_.size(), 0u);
}

TEST_F(OfferNotifierTest, AWithdrawnOfferIsClosedAndItsActionsAreIgnored) {
  notify({first, "Ann", "a.txt", 1});
  notifier_->withdraw(first);
  auto close = server_.nextCall();
  EXPECT_EQ(close.method, "CloseNotification");
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(1), "accept"));

  auto later = Uuid::random();
  notify({later, "Ben", "b.txt", 1});
  // The mock gives this notification the number 2 although the first was closed.
  server_.emit("ActionInvoked", "us", g_variant_new("(us)", guint32(2), "decline"));
  EXPECT_EQ(answers_.next(), std::make_pair(later, Answer::decline));
  EXPECT_EQ(answers_.size(), 0u);
}

TEST_F(OfferNotifierTest, OutlivesTheBusItWasConnectedTo) {
  notify({first, "Ann", "a.txt", 1});
  // Returns once the bus process has exited, so the calls below meet a bus that is really gone.
  server_.stopBus();
  // Neither a notification nor the end of the notifier may fail or end the
  // process now that the bus is gone.
  notifier_->notify({second, "Ben", "b.txt", 2});
  notifier_->withdraw(first);
  notifier_.reset();
  EXPECT_EQ(answers_.size(), 0u);
}

TEST(OfferNotifierWithoutBusTest, IsSilentlyAbsent) {
  int answers = 0;
  auto onAnswer = [&](const Uuid&, Answer) { ++answers; };
  // An address where nothing listens gives a null notifier and no exception.
  EXPECT_EQ(OfferNotifier::connect(onAnswer, "unix:path=/nonexistent/vesk-test-bus"), nullptr);
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace vesk::host
