// The entry points through which Nautilus loads the plug-in, and the menu
// provider type it instantiates once for its process.

#include <VeskFinderSync/nautilus/NautilusExtension.hpp>
#include <VeskFinderSync/nautilus/NautilusSendMenu.hpp>
#include <new>

// Keeps the entry points' names unmangled and their symbols exported even in a build that hides
// symbols by default, so Nautilus can look them up by name.
#define VESK_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct VeskMenuProvider {
  // Must stay the first member: the casts between GObject pointers and this struct rely on both
  // having the same address.
  GObject parent;
  vesk::NautilusSendMenu* menu;
};

struct VeskMenuProviderClass {
  GObjectClass parent;
};

GType providerType = 0;
GObjectClass* providerParentClass = nullptr;

void providerInit(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<VeskMenuProvider*>(instance);
  // GObject allocates the instance without running C++ constructors, so the menu is created here
  // and held by pointer. If the allocation gives null, getFileItems returns null, which is GLib's
  // empty list.
  self->menu = new (std::nothrow) vesk::NautilusSendMenu();
}

void providerFinalize(GObject* object) {
  auto* self = reinterpret_cast<VeskMenuProvider*>(object);
  delete self->menu;
  self->menu = nullptr;
  // Chained last, since the parent's finalize completes the teardown of the object that self
  // points into.
  providerParentClass->finalize(object);
}

void providerClassInit(gpointer klass, gpointer) {
  // Kept because overriding finalize hides the parent's version, which providerFinalize still has
  // to call.
  providerParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = providerFinalize;
}

GList* getFileItems(NautilusMenuProvider* provider, GList* files) {
  auto* self = reinterpret_cast<VeskMenuProvider*>(provider);
  return self->menu ? self->menu->fileItems(files) : nullptr;
}

GList* getBackgroundItems(NautilusMenuProvider*, NautilusFileInfo*) { return nullptr; }

void menuProviderInit(gpointer iface, gpointer) {
  auto* menuProvider = static_cast<NautilusMenuProviderInterface*>(iface);
  menuProvider->get_file_items = getFileItems;
  menuProvider->get_background_items = getBackgroundItems;
}

}  // namespace

VESK_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  const GTypeInfo info = {
      sizeof(VeskMenuProviderClass), nullptr, nullptr,      providerClassInit, nullptr, nullptr,
      sizeof(VeskMenuProvider),      0,       providerInit, nullptr,
  };
  providerType =
      g_type_module_register_type(module, G_TYPE_OBJECT, "VeskMenuProvider", &info, GTypeFlags(0));
  const GInterfaceInfo menuProviderInfo = {menuProviderInit, nullptr, nullptr};
  // Needs the type id from the registration above, so the order of the two calls is fixed.
  g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuProviderInfo);
}

VESK_MODULE_EXPORT void nautilus_module_shutdown(void) {}

VESK_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
  *types = &providerType;
  *num_types = 1;
}
