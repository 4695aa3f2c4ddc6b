/*
 * Runs FinderSyncExtension in-process against a contacts file in a temporary container, with a
 * recording URL opener, a table of translations and a capturing log sink around it. The tests
 * write contacts, ask for a menu and perform its items, then look at the request files, the opened
 * URLs and the exact log lines. A menu that has contacts stores their node ids as a snapshot, and
 * an item's tag is an index into it, so a menu has to be requested before an item can send. The
 * log is compared whole, which is why it is cleared between steps.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <VeskFinderSync/FinderSyncExtension.hpp>
#include <VeskKit/Logger.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FinderTestSupport.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

using namespace findertest;
using Entry = CapturingLogSink::Entry;

// The workspace that records what it was asked to open.
class RecordingURLOpener final : public URLOpener {
 public:
  // Reports success whatever the URL, so no test here takes the extension through a failed open.
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return true;
  }
  // Hands out a copy made under the lock, so a caller's list does not change when another URL is
  // opened.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  // Mutable so that the const urls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Translations from a table, the key itself for anything else.
class TableStrings final : public LocalizedStrings {
 public:
  explicit TableStrings(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  std::string localized(std::string_view key) const override {
    // This map cannot be searched by string_view, so the key is first turned into a std::string.
    auto found = table_.find(std::string(key));
    return found == table_.end() ? std::string(key) : found->second;
  }

 private:
  std::map<std::string, std::string> table_;
};

// Fills in the extension's own category, so that tests spell out only the level and the text.
Entry finderLine(LogLevel level, std::string message) {
  return Entry{level, std::string(FinderSyncExtension::logCategory), std::move(message)};
}

class FinderSyncExtensionTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are built top to bottom and destroyed in reverse. The
  // container takes its path from temp, and the extension, declared last, goes away before the
  // controller, opener and strings it was given.
  TempDirectory temp;
  SharedContainer container{temp.path() / "group"};
  std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
  ScopedLogSink scopedLog{log};
  SelectionController controller;
  RecordingURLOpener workspace;
  TableStrings strings{{{"Send with Vesk", "Mit Vesk senden"}}};
  FinderSyncExtension extension{controller, workspace, strings, [this] { return container; }};

  // Three online (file order carol, Alice, bob) and one offline.
  std::vector<std::string> writeThreeOnline() {
    // The ids come back in file order, offline people included: ids[0] is carol, ids[1] Alice,
    // ids[2] Dave and ids[3] bob.
    return writeContacts(container,
                         {{"carol", true}, {"Alice", true}, {"Dave", false}, {"bob", true}});
  }

  // Builds a menu over three online contacts and gives back its items.
  std::vector<MenuItem> contactItems() {
    writeThreeOnline();
    auto menu = extension.menu(MenuKind::contextualMenuForItems);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the check is an EXPECT
    // followed by a return.
    EXPECT_TRUE(menu);
    if (!menu) return {};
    // Drops the line the menu request logged, so that callers see only what their own actions log.
    log->clear();
    return menu->items.at(0).submenu->items;
  }
};

TEST_F(FinderSyncExtensionTest, InitWatchesTheWholeFileSystemWithAnEmptySnapshot) {
  // The fixture has already built the extension, so these hold after construction alone, with no
  // menu requested.
  EXPECT_EQ(controller.directoryURLs(), FinderSyncController::URLs{"/"});
  EXPECT_TRUE(extension.menuNodeIds().empty());
}

TEST_F(FinderSyncExtensionTest, OtherMenuKindsGiveNoMenuAndLogNothing) {
  // People are online, so a missing menu can only be due to its kind.
  writeThreeOnline();
  for (auto kind : {MenuKind::contextualMenuForContainer, MenuKind::contextualMenuForSidebar,
                    MenuKind::toolbarItemMenu}) {
    EXPECT_FALSE(extension.menu(kind)) << int(kind);
  }
  EXPECT_TRUE(log->entries().empty());
  EXPECT_TRUE(extension.menuNodeIds().empty());
}

TEST_F(FinderSyncExtensionTest, ThreeOnlineContactsGiveThreeItemsInNameOrder) {
  auto ids = writeThreeOnline();
  auto menu = extension.menu(MenuKind::contextualMenuForItems);
  ASSERT_TRUE(menu);

  EXPECT_EQ(menu->title, "");
  ASSERT_EQ(menu->items.size(), 1u);
  const auto& sendItem = menu->items[0];
  EXPECT_EQ(sendItem.title, "Mit Vesk senden");
  // The top item only carries the submenu and has no action; the contact items inside are the
  // reverse.
  EXPECT_FALSE(sendItem.action);
  EXPECT_EQ(sendItem.keyEquivalent, "");
  ASSERT_TRUE(sendItem.submenu);
  EXPECT_EQ(sendItem.submenu->title, "");

  // The file order carol, Alice, bob becomes name order, and Dave is left out as offline.
  const std::vector<std::string> names = {"Alice", "bob", "carol"};
  ASSERT_EQ(sendItem.submenu->items.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& item = sendItem.submenu->items[i];
    EXPECT_EQ(item.title, names[i]);
    // The tag is the place in the menu, not in the file: carol comes first in the file but gets
    // tag 2.
    EXPECT_EQ(item.tag, std::int64_t(i));
    EXPECT_TRUE(item.action);
    EXPECT_EQ(item.keyEquivalent, "");
    EXPECT_FALSE(item.submenu);
  }
  EXPECT_EQ(extension.menuNodeIds(), (std::vector<std::string>{ids[1], ids[3], ids[0]}));
  EXPECT_EQ(log->entries(),
            std::vector<Entry>{finderLine(LogLevel::info, "menu requested: 3 online contact(s)")});
}

TEST_F(FinderSyncExtensionTest, NobodyOnlineLogsTheCountAndKeepsThePreviousSnapshot) {
  writeThreeOnline();
  ASSERT_TRUE(extension.menu(MenuKind::contextualMenuForItems));
  // Kept for comparison: a request that gives no menu must leave the ids alone, since items of the
  // earlier menu still resolve against them.
  auto snapshot = extension.menuNodeIds();
  ASSERT_EQ(snapshot.size(), 3u);

  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  // The cases run in this order on one container: the second removes the file the first wrote, and
  // the third creates it again with broken content.
  const Case cases[] = {
      {"all offline",
       [&] {
         writeContacts(container, {{"Alice", false}, {"bob", false}});
       }},
      {"no contacts file", [&] { fs::remove(container.contactsFile()); }},
      {"corrupt contacts file", [&] { std::ofstream(container.contactsFile()) << "{"; }},
  };
  for (const auto& c : cases) {
    log->clear();
    c.prepare();
    EXPECT_FALSE(extension.menu(MenuKind::contextualMenuForItems)) << c.what;
    // A missing or corrupt file counts as nobody online and is logged at info level, not as an
    // error.
    EXPECT_EQ(log->entries(),
              std::vector<Entry>{finderLine(LogLevel::info, "menu requested: 0 online contact(s)")})
        << c.what;
    EXPECT_EQ(extension.menuNodeIds(), snapshot) << c.what;
  }
}

TEST_F(FinderSyncExtensionTest, TagsOutsideTheSnapshotSendNothing) {
  // With a selection in place, only the tag can be the reason that nothing is sent.
  controller.setSelection(FinderSyncController::URLs{"/data/a.txt"});
  auto items = contactItems();
  ASSERT_EQ(items.size(), 3u);
  struct Case {
    std::int64_t tag;
    const char* expected;
  };
  // Tag 3 is one past the last index, 2. The low 32 bits of 1 shifted by 40 are all zero, so a tag
  // cut to 32 bits would become 0 and pick Alice.
  const Case cases[] = {
      {3, "send: no contact for menu tag 3 (snapshot has 3)"},
      {-1, "send: no contact for menu tag -1 (snapshot has 3)"},
      {std::int64_t(1) << 40, "send: no contact for menu tag 1099511627776 (snapshot has 3)"},
  };
  for (const auto& c : cases) {
    log->clear();
    // A copy of Alice's item that keeps its action; only the tag differs.
    MenuItem stale = items[0];
    stale.tag = c.tag;
    // True means that an action ran, not that anything was sent.
    EXPECT_TRUE(stale.perform());
    EXPECT_EQ(log->entries(), std::vector<Entry>{finderLine(LogLevel::error, c.expected)});
  }
  EXPECT_TRUE(workspace.urls().empty());
  EXPECT_TRUE(sendRequests(container).empty());
}

TEST_F(FinderSyncExtensionTest, ActionBeforeAnyMenuFindsAnEmptySnapshot) {
  controller.setSelection(FinderSyncController::URLs{"/data/a.txt"});
  // No menu exists to take an item from, so send is called directly. Against an empty snapshot
  // even tag 0 is out of range.
  extension.send(MenuItem{"Alice", {}, "", 0, std::nullopt});
  EXPECT_EQ(log->entries(),
            std::vector<Entry>{
                finderLine(LogLevel::error, "send: no contact for menu tag 0 (snapshot has 0)")});
  EXPECT_TRUE(workspace.urls().empty());
}

TEST_F(FinderSyncExtensionTest, NoSelectionSendsNothing) {
  auto items = contactItems();
  ASSERT_FALSE(items.empty());
  // No selection at all and an empty list must end in the same log line.
  for (auto selection : {std::optional<FinderSyncController::URLs>(),
                         std::optional<FinderSyncController::URLs>(FinderSyncController::URLs{})}) {
    log->clear();
    controller.setSelection(selection);
    items[0].perform();
    EXPECT_EQ(log->entries(), std::vector<Entry>{finderLine(
                                  LogLevel::error, "send: Finder reported no selected items")});
  }
  EXPECT_TRUE(workspace.urls().empty());
  EXPECT_TRUE(sendRequests(container).empty());
}

TEST_F(FinderSyncExtensionTest, TwoFilesMakeOneRequestAndOneURLWithTheSameId) {
  auto ids = writeThreeOnline();
  auto menu = extension.menu(MenuKind::contextualMenuForItems);
  ASSERT_TRUE(menu);
  log->clear();
  // Out of alphabetical order and with a space in one name: the request must keep both the order
  // and the text.
  const FinderSyncController::URLs selected = {"/data/b file.txt", "/data/a.txt"};
  controller.setSelection(selected);

  const auto& bob = menu->items[0].submenu->items[1];
  ASSERT_EQ(bob.title, "bob");
  EXPECT_TRUE(bob.perform());

  auto requests = sendRequests(container);
  ASSERT_EQ(requests.size(), 1u);
  const auto& [file, request] = requests[0];
  EXPECT_EQ(request.nodeId, ids[3]);
  EXPECT_EQ(request.paths, (std::vector<std::string>{"/data/b file.txt", "/data/a.txt"}));
  EXPECT_EQ(file, container.sendRequestFile(request.requestId));

  auto id = request.requestId.toString();
  EXPECT_EQ(file.filename(), id + ".json");
  // Letters in the id must be upper case; digits and dashes pass.
  for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'z') << id;
  EXPECT_EQ(workspace.urls(), std::vector<std::string>{"vesk://send?req=" + id});
  // The log shows the first 12 characters of the node id and an ellipsis. Bob is fourth in the
  // file, so his id is 64 fours.
  EXPECT_EQ(log->entries(), std::vector<Entry>{finderLine(
                                LogLevel::info, "send: 2 item(s) to 444444444444\u2026")});
}

TEST_F(FinderSyncExtensionTest, RequestThatCannotBeWrittenOpensNoURL) {
  auto items = contactItems();
  ASSERT_EQ(items.size(), 3u);
  controller.setSelection(FinderSyncController::URLs{"/data/a.txt"});

  struct Case {
    const char* what;
    std::function<void()> breakContainer;
    std::function<void()> repair;
  };
  std::vector<Case> cases = {
      {"send-requests is a file", [&] { std::ofstream(container.sendRequestsDirectory()) << "x"; },
       [&] { fs::remove(container.sendRequestsDirectory()); }},
  };
  // Permissions stop everyone but the superuser.
  if (::geteuid() != 0) {
    cases.push_back({"read-only container",
                     [&] { fs::permissions(container.root, fs::perms(0555)); },
                     [&] { fs::permissions(container.root, fs::perms(0755)); }});
  }
  for (const auto& c : cases) {
    log->clear();
    c.breakContainer();
    items[1].perform();
    // Repaired before the checks, so that a failing ASSERT cannot leave the container read-only
    // and the next case starts from a working one.
    c.repair();
    auto entries = log->entries();
    // The send is logged before the request is staged, so a failure shows as a second line after
    // it.
    ASSERT_EQ(entries.size(), 2u) << c.what;
    EXPECT_EQ(entries[0].message, "send: 1 item(s) to 444444444444\u2026") << c.what;
    const std::string prefix = "could not stage send request: ";
    EXPECT_EQ(entries[1].level, LogLevel::error) << c.what;
    EXPECT_EQ(entries[1].message.substr(0, prefix.size()), prefix) << c.what;
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_GT(entries[1].message.size(), prefix.size()) << c.what;
    EXPECT_TRUE(workspace.urls().empty()) << c.what;
    EXPECT_TRUE(sendRequests(container).empty()) << c.what;
  }
}

TEST_F(FinderSyncExtensionTest, EachMenuReplacesTheSnapshotThatActionsResolveAgainst) {
  auto ids = writeContacts(container, {{"Alice", true}, {"bob", true}});
  auto first = extension.menu(MenuKind::contextualMenuForItems);
  ASSERT_TRUE(first);
  // bob goes offline and carol comes online: tag 1 now names carol.
  auto next = writeContacts(container, {{"Alice", true}, {"bob", false}, {"carol", true}});
  ASSERT_TRUE(extension.menu(MenuKind::contextualMenuForItems));
  // Ids go by place in the list, so bob still uses up the second one while offline and carol gets
  // the third.
  EXPECT_EQ(extension.menuNodeIds(), (std::vector<std::string>{next[0], next[2]}));

  controller.setSelection(FinderSyncController::URLs{"/data/a.txt"});
  // This item was made for bob with tag 1, but the tag is looked up in the latest snapshot, where
  // 1 is carol.
  first->items[0].submenu->items[1].perform();
  auto requests = sendRequests(container);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second.nodeId, next[2]);
}

}  // namespace
}  // namespace vesk
