#pragma once

#include <VeskFinderSync/FinderSyncController.hpp>
#include <VeskFinderSync/LocalizedStrings.hpp>
#include <VeskFinderSync/Menu.hpp>
#include <VeskFinderSync/URLOpener.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The file manager's send menu: "Send with Vesk" over the contacts online
// right now, read from the shared container's contacts file; choosing one
// writes a send request there and opens vesk://send?req=<id>, which hands the
// send to the host application. Never touches the network or the daemon.
//
// menu() and send() may be called on different threads. The controller,
// URL opener and strings must outlive the extension, and the extension every
// menu it built (their actions call back into it).
class FinderSyncExtension {
 public:
  // The log category; the subsystem is the framework's.
  static constexpr std::string_view logCategory = "FinderSync";

  using ContainerResolver = std::function<SharedContainer()>;

  // SharedContainer::resolved() for the application group, with the local
  // file manager: what every menu and action reads afresh.
  static SharedContainer resolvedContainer();

  // Sets up the empty snapshot and offers the menu everywhere: the
  // controller's watched directories become exactly "/".
  FinderSyncExtension(FinderSyncController& controller, URLOpener& workspace,
                      const LocalizedStrings& strings,
                      ContainerResolver resolveContainer = resolvedContainer);

  FinderSyncExtension(const FinderSyncExtension&) = delete;
  FinderSyncExtension& operator=(const FinderSyncExtension&) = delete;

  // The send menu for selected items, or nothing: for any other kind of
  // menu, and when no contact is online. A menu replaces the snapshot.
  std::optional<Menu> menu(MenuKind menuKind);

  // The action of a contact item: stages a request for the selected items
  // to the contact that `sender`'s tag names in the snapshot, and opens its
  // URL. Failures are logged, never raised.
  void send(const MenuItem& sender);

  // A copy of the snapshot: node ids of the most recent menu, in menu order.
  std::vector<std::string> menuNodeIds() const;

 private:
  template <class... Args>
  void log(LogLevel level, std::string_view pattern, const Args&... args) const {
    Logger::shared().log(logCategory, level, pattern, args...);
  }

  FinderSyncController& controller_;
  URLOpener& workspace_;
  const LocalizedStrings& strings_;
  ContainerResolver resolveContainer_;

  // Held only to replace or copy the list, never across file access,
  // logging or the workspace.
  mutable std::mutex menuLock_;
  std::vector<std::string> menuNodeIds_;
};

}  // namespace vesk
