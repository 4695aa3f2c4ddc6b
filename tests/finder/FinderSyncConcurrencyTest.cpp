/*
 * Runs menu building and menu actions at the same time against one extension and one container,
 * and checks that no request is lost or sent to the wrong contact. One thread rebuilds the menu
 * while the other performs an item kept from an earlier one. Once both have ended, the opened URLs
 * and the written requests are counted and each request's node id is compared.
 */
#include <gtest/gtest.h>

#include <VeskFinderSync/FinderSyncExtension.hpp>
#include <VeskKit/Logger.hpp>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FinderTestSupport.hpp"
#include "support/TempDirectory.hpp"

namespace vesk {
namespace {

using namespace findertest;

class CountingURLOpener final : public URLOpener {
 public:
  bool open(const std::string&) override {
    ++opened;
    return true;
  }
  // Atomic because `open` is called on the thread that performs the action.
  std::atomic<int> opened{0};
};

class NoStrings final : public LocalizedStrings {
 public:
  std::string localized(std::string_view key) const override { return std::string(key); }
};

// The file manager builds menus on one thread while actions arrive on
// another: every action resolves its tag against a whole snapshot.
TEST(FinderSyncConcurrency, MenusAndActionsOnDifferentThreads) {
  TempDirectory temp;
  SharedContainer container(temp.path() / "group");
  auto log = std::make_shared<CapturingLogSink>();
  ScopedLogSink scopedLog(log);
  auto ids = writeContacts(container, {{"Alice", true}, {"bob", true}, {"carol", true}});
  SelectionController controller;
  controller.setSelection(FinderSyncController::URLs{"/data/a.txt"});
  CountingURLOpener workspace;
  NoStrings strings;
  FinderSyncExtension extension(controller, workspace, strings, [&] { return container; });
  auto first = extension.menu(MenuKind::contextualMenuForItems);
  ASSERT_TRUE(first);
  // Copied from the first menu, so its tag must still lead to `ids[2]` after the rebuilds below.
  const MenuItem carol = first->items[0].submenu->items[2];

  constexpr int rounds = 100;
  std::thread menus([&] {
    for (int i = 0; i < rounds; ++i) extension.menu(MenuKind::contextualMenuForItems);
  });
  std::thread actions([&] {
    for (int i = 0; i < rounds; ++i) carol.perform();
  });
  menus.join();
  actions.join();

  EXPECT_EQ(workspace.opened.load(), rounds);
  auto requests = sendRequests(container);
  ASSERT_EQ(requests.size(), std::size_t(rounds));
  for (const auto& [file, request] : requests) EXPECT_EQ(request.nodeId, ids[2]);
  EXPECT_EQ(extension.menuNodeIds(), ids);
}

}  // namespace
}  // namespace vesk
