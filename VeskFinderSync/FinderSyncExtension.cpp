#include <VeskFinderSync/FinderSyncExtension.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/SendRequest.hpp>
#include <VeskKit/SharedContacts.hpp>
#include <VeskKit/Uuid.hpp>
#include <exception>

namespace vesk {

SharedContainer FinderSyncExtension::resolvedContainer() {
  LocalFileManager files;
  return SharedContainer::resolved(SharedContainer::appGroupIdentifier, files);
}

FinderSyncExtension::FinderSyncExtension(FinderSyncController& controller, URLOpener& workspace,
                                         const LocalizedStrings& strings,
                                         ContainerResolver resolveContainer)
    : controller_(controller),
      workspace_(workspace),
      strings_(strings),
      resolveContainer_(std::move(resolveContainer)) {
  controller_.setDirectoryURLs({std::filesystem::path("/")});
}

std::optional<Menu> FinderSyncExtension::menu(MenuKind menuKind) {
  if (menuKind != MenuKind::contextualMenuForItems) return std::nullopt;

  auto online = SharedContacts::online(resolveContainer_());
  log(LogLevel::info, "menu requested: %{public}ld online contact(s)", online.size());
  // Returns before the snapshot is touched, so the ids of the previous menu stay in place.
  if (online.empty()) return std::nullopt;

  MenuItem sendItem{strings_.localized("Send with Vesk"), {}, "", 0, std::nullopt};

  // Filled in the order of the items below, so the item with tag i finds its node id at index i.
  std::vector<std::string> nodeIds;
  nodeIds.reserve(online.size());
  for (const auto& entry : online) nodeIds.push_back(entry.contact.nodeId());
  {
    // The finished list is moved in whole, so a concurrent send() copies either the old list or
    // the new one, never a mix.
    std::lock_guard lock(menuLock_);
    menuNodeIds_ = std::move(nodeIds);
  }

  Menu contacts;
  for (std::size_t i = 0; i < online.size(); ++i) {
    contacts.items.push_back(MenuItem{online[i].name,
                                      [this](const MenuItem& sender) { send(sender); }, "",
                                      std::int64_t(i), std::nullopt});
  }
  sendItem.submenu = std::move(contacts);

  Menu menu;
  menu.items.push_back(std::move(sendItem));
  return menu;
}

void FinderSyncExtension::send(const MenuItem& sender) {
  std::vector<std::string> snapshot = menuNodeIds();

  auto tag = sender.tag;
  // With three ids in the snapshot, tags 0 to 2 pass, while 3 or -1 is logged and nothing is
  // staged.
  if (tag < 0 || std::uint64_t(tag) >= snapshot.size()) {
    log(LogLevel::error, "send: no contact for menu tag %{public}ld (snapshot has %{public}ld)",
        tag, snapshot.size());
    return;
  }
  const std::string& nodeId = snapshot[std::size_t(tag)];

  auto selected = controller_.selectedItemURLs();
  if (!selected || selected->empty()) {
    log(LogLevel::error, "send: Finder reported no selected items");
    return;
  }
  log(LogLevel::info, "send: %{public}ld item(s) to %{public}s\u2026", selected->size(),
      nodeId.substr(0, 12));

  std::vector<std::string> paths;
  paths.reserve(selected->size());
  for (const auto& url : *selected) paths.push_back(url.string());
  SendRequest request(Uuid::random(), nodeId, std::move(paths));

  try {
    // Staged before the URL is opened, because the URL carries only the request's id; if writing
    // throws, nothing is opened.
    SharedContacts::write(request, resolveContainer_());
  } catch (const std::exception& error) {
    log(LogLevel::error, "could not stage send request: %{public}s", error.what());
    return;
  }

  // An upper-case UUID always forms a valid URL; nothing to check.
  workspace_.open("vesk://send?req=" + request.requestId.toString());
}

std::vector<std::string> FinderSyncExtension::menuNodeIds() const {
  std::lock_guard lock(menuLock_);
  return menuNodeIds_;
}

}  // namespace vesk
