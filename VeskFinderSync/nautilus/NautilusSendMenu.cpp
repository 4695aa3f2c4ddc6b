#include <VeskFinderSync/nautilus/NautilusExtension.hpp>
#include <VeskFinderSync/nautilus/NautilusSendMenu.hpp>
#include <exception>
#include <string>

namespace vesk {

// What choosing a contact acts on: the item (its tag and action) and the
// files of the menu it was chosen from, since Nautilus may have built other
// menus in between.
struct NautilusContactChoice {
  NautilusSendMenu* owner;
  MenuItem item;
  FinderSyncController::URLs selection;

  static void activate(NautilusMenuItem*, gpointer data) {
    auto* choice = static_cast<NautilusContactChoice*>(data);
    try {
      choice->owner->controller_.setSelection(choice->selection);
      choice->item.perform();
    } catch (const std::exception&) {
      // Nothing may unwind into Nautilus; the extension logs its failures.
    }
  }

  static void destroy(gpointer data, GClosure*) {
    delete static_cast<NautilusContactChoice*>(data);
  }
};

namespace {

// Nautilus's menus read an underscore as the mark of a mnemonic; names come
// from peers and are shown as they are, so each underscore is doubled.
std::string menuLabel(const std::string& title) {
  std::string label;
  for (char c : title) {
    label.push_back(c);
    if (c == '_') label.push_back('_');
  }
  return label;
}

NautilusMenuItem* newItem(const std::string& name, const std::string& title) {
  return nautilus_menu_item_new(name.c_str(), menuLabel(title).c_str(), nullptr, nullptr);
}

}  // namespace

NautilusSendMenu::NautilusSendMenu()
    : strings_(VESK_FINDER_SYNC_DOMAIN, VESK_LOCALE_DIR),
      extension_(controller_, workspace_, strings_) {}

FinderSyncController::URLs NautilusSendMenu::sendablePaths(GList* files) {
  FinderSyncController::URLs paths;
  for (GList* l = files; l; l = l->next) {
    if (!NAUTILUS_IS_FILE_INFO(l->data)) continue;
    auto* info = NAUTILUS_FILE_INFO(l->data);
    if (nautilus_file_info_get_file_type(info) != G_FILE_TYPE_REGULAR) continue;
    GFile* location = nautilus_file_info_get_location(info);
    if (!location) continue;
    char* path = g_file_is_native(location) ? g_file_get_path(location) : nullptr;
    g_object_unref(location);
    if (!path) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

GList* NautilusSendMenu::fileItems(GList* files) {
  try {
    auto selection = sendablePaths(files);
    if (selection.empty()) return nullptr;
    auto menu = extension_.menu(MenuKind::contextualMenuForItems);
    if (!menu || menu->items.empty()) return nullptr;

    const MenuItem& sendItem = menu->items.front();
    NautilusMenuItem* top = newItem("VeskFinderSync::Send", sendItem.title);
    if (sendItem.submenu) {
      NautilusMenu* submenu = nautilus_menu_new();
      for (const auto& contact : sendItem.submenu->items) {
        NautilusMenuItem* item =
            newItem("VeskFinderSync::Contact" + std::to_string(contact.tag), contact.title);
        auto* choice = new NautilusContactChoice{this, contact, selection};
        g_signal_connect_data(item, "activate", G_CALLBACK(NautilusContactChoice::activate), choice,
                              NautilusContactChoice::destroy, GConnectFlags(0));
        nautilus_menu_append_item(submenu, item);
        g_object_unref(item);
      }
      nautilus_menu_item_set_submenu(top, submenu);
      g_object_unref(submenu);
    }
    return g_list_append(nullptr, top);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace vesk
