#pragma once

#include <glib.h>

#include <VeskFinderSync/FinderSyncController.hpp>
#include <VeskFinderSync/FinderSyncExtension.hpp>
#include <VeskFinderSync/LocalizedStrings.hpp>
#include <VeskFinderSync/URLOpener.hpp>

namespace vesk {

// The send menu in Nautilus: the plug-in's extension, its controller fed
// with the files Nautilus passes, menus turned into Nautilus menu items.
// Lives as long as the menu provider that owns it; Nautilus calls it on its
// main thread.
class NautilusSendMenu {
 public:
  NautilusSendMenu();

  // Menu items for the selection (a GList of NautilusFileInfo): the send
  // menu when at least one selected item is a local regular file, else
  // none. Only those files are sent.
  GList* fileItems(GList* files);

  // The local regular files of a selection, in Nautilus's order: folders,
  // special files and anything without a local path cannot be sent.
  static FinderSyncController::URLs sendablePaths(GList* files);

 private:
  SelectionController controller_;
  ProcessURLOpener workspace_;
  GettextStrings strings_;
  FinderSyncExtension extension_;

  friend struct NautilusContactChoice;
};

}  // namespace vesk
