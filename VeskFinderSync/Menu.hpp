#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The menus a file manager asks a plug-in for. Only the first is for
// selected items; the values are the ones the file manager passes.
enum class MenuKind : int {
  contextualMenuForItems = 0,
  contextualMenuForContainer = 1,
  contextualMenuForSidebar = 2,
  toolbarItemMenu = 3,
};

struct MenuItem;

// What choosing an item does: target-action, called with the chosen item as
// its sender. The target must outlive every menu that names it.
using MenuAction = std::function<void(const MenuItem& sender)>;

// A plain menu value, handed to the file manager to show.
struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

struct MenuItem {
  std::string title;
  // Empty for an item that only opens its submenu.
  MenuAction action;
  std::string keyEquivalent;
  // Tells the action which entry was chosen.
  std::int64_t tag = 0;
  std::optional<Menu> submenu;

  // Runs the action with this item as sender; false when there is none.
  bool perform() const {
    if (!action) return false;
    action(*this);
    return true;
  }
};

}  // namespace vesk
