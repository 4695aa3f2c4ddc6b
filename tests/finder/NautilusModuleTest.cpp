/*
 * Loads the built Nautilus module through a GTypeModule and drives its menu provider with file
 * infos made here. The provider is created once per process, while each test points XDG_DATA_HOME
 * and PATH at its own temporary directory, which keeps contacts, request files and opener calls
 * apart. A selection goes through menuFor to the provider, and the returned items are flattened
 * into labels and submenu items that a test can compare or activate. Activating a contact ends in
 * a request file and a run of the recorder script that poses as xdg-open.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <VeskFinderSync/nautilus/NautilusExtension.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "FinderTestSupport.hpp"
#include "support/TempDirectory.hpp"

// A NautilusFileInfo of our own: a location and a file type, as Nautilus
// reports them for an item in a view.
struct TestFileInfo {
  // The parent instance must come first, so that a pointer to this struct is also a valid GObject
  // pointer.
  GObject parent;
  // Owned: the reference is taken over in newFileInfo and dropped in testFileInfoFinalize.
  GFile* location;
  GFileType type;
};
struct TestFileInfoClass {
  GObjectClass parent;
};

namespace {

// Declared ahead because asInfo needs the type, while registering the type needs the interface
// functions below, which call asInfo.
GType testFileInfoType();

// An interface pointer and its instance are the same address in GObject, so a checked cast is
// enough to reach the fields.
TestFileInfo* asInfo(NautilusFileInfo* info) {
  return G_TYPE_CHECK_INSTANCE_CAST(info, testFileInfoType(), TestFileInfo);
}

// The caller gets a reference of its own to release, so one is added here and the info keeps its
// own.
GFile* infoLocation(NautilusFileInfo* info) { return G_FILE(g_object_ref(asInfo(info)->location)); }
GFileType infoFileType(NautilusFileInfo* info) { return asInfo(info)->type; }
gboolean infoIsDirectory(NautilusFileInfo* info) {
  return asInfo(info)->type == G_FILE_TYPE_DIRECTORY;
}
// GIO allocates the string anew, and it passes to the caller to free; the scheme and the name
// below work the same way.
char* infoUri(NautilusFileInfo* info) { return g_file_get_uri(asInfo(info)->location); }
char* infoUriScheme(NautilusFileInfo* info) {
  return g_file_get_uri_scheme(asInfo(info)->location);
}
char* infoName(NautilusFileInfo* info) { return g_file_get_basename(asInfo(info)->location); }
gboolean infoIsGone(NautilusFileInfo*) { return FALSE; }

// GLib calls this to fill the type's interface table, not once per object.
void fileInfoInterfaceInit(gpointer iface, gpointer) {
  auto* fileInfo = static_cast<NautilusFileInfoInterface*>(iface);
  fileInfo->get_location = infoLocation;
  fileInfo->get_file_type = infoFileType;
  fileInfo->is_directory = infoIsDirectory;
  fileInfo->get_uri = infoUri;
  fileInfo->get_uri_scheme = infoUriScheme;
  fileInfo->get_name = infoName;
  fileInfo->is_gone = infoIsGone;
}

// Releases the location, then chains up to GObject's own finalize, which has to come last. The
// peeked parent class is there because a class keeps its parent class alive.
void testFileInfoFinalize(GObject* object) {
  g_object_unref(reinterpret_cast<TestFileInfo*>(object)->location);
  G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
}

void testFileInfoClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = testFileInfoFinalize;
}

GType testFileInfoType() {
  // The static local registers the type on the first call only; GLib rejects a second registration
  // under the same name.
  static GType type = [] {
    GType t = g_type_register_static_simple(G_TYPE_OBJECT, "VeskTestFileInfo",
                                            sizeof(TestFileInfoClass), testFileInfoClassInit,
                                            sizeof(TestFileInfo), nullptr, GTypeFlags(0));
    const GInterfaceInfo fileInfo = {fileInfoInterfaceInit, nullptr, nullptr};
    g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
    return t;
  }();
  return type;
}

// Takes over the caller's reference to the location instead of adding one, so the caller must not
// release it. The returned info belongs to the caller.
NautilusFileInfo* newFileInfo(GFile* location, GFileType type) {
  auto* info = static_cast<TestFileInfo*>(g_object_new(testFileInfoType(), nullptr));
  info->location = location;
  info->type = type;
  return NAUTILUS_FILE_INFO(info);
}

// The module's entry points, found the way Nautilus finds them.
struct ModuleEntryPoints {
  void (*initialize)(GTypeModule*);
  void (*shutdown)();
  void (*listTypes)(const GType**, int*);
};

// Nautilus's loader is a GTypeModule whose load() opens the library and
// initializes it; ours does the same with the module built here.
struct TestTypeModule {
  // As with the file info, the parent comes first, and the sizes given at registration cover it.
  GTypeModule parent;
};
struct TestTypeModuleClass {
  GTypeModuleClass parent;
};

// Filled by moduleLoad and read by loadProvider once the load has succeeded.
ModuleEntryPoints entryPoints{};
void* moduleHandle = nullptr;

gboolean moduleLoad(GTypeModule* module) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so its entry points are reached
  // through this handle.
  moduleHandle = ::dlopen(VESK_FINDER_SYNC_MODULE, RTLD_LAZY | RTLD_LOCAL);
  if (!moduleHandle) return FALSE;
  entryPoints.initialize =
      reinterpret_cast<void (*)(GTypeModule*)>(::dlsym(moduleHandle, "nautilus_module_initialize"));
  entryPoints.shutdown =
      reinterpret_cast<void (*)()>(::dlsym(moduleHandle, "nautilus_module_shutdown"));
  entryPoints.listTypes = reinterpret_cast<void (*)(const GType**, int*)>(
      ::dlsym(moduleHandle, "nautilus_module_list_types"));
  // One missing entry point fails the whole load before any of them is called.
  if (!entryPoints.initialize || !entryPoints.shutdown || !entryPoints.listTypes) return FALSE;
  // Comes before loadProvider asks for the types, so that they are registered by then.
  entryPoints.initialize(module);
  return TRUE;
}
// Nautilus never unloads an extension; neither do we.
void moduleUnload(GTypeModule*) {}

// g_type_module_use calls load on the first use, so both slots must be set in the class before
// that.
void testTypeModuleClassInit(gpointer klass, gpointer) {
  G_TYPE_MODULE_CLASS(klass)->load = moduleLoad;
  G_TYPE_MODULE_CLASS(klass)->unload = moduleUnload;
}

GType testTypeModuleType() {
  static GType type = [] {
    return g_type_register_static_simple(G_TYPE_TYPE_MODULE, "VeskTestTypeModule",
                                         sizeof(TestTypeModuleClass), testTypeModuleClassInit,
                                         sizeof(TestTypeModule), nullptr, GTypeFlags(0));
  }();
  return type;
}

// The module's menu provider, created once as Nautilus creates it.
NautilusMenuProvider* loadProvider() {
  // Loaded once per process. A failure is remembered as well: later calls return the same null,
  // and SetUp then fails for those tests too. The lambda states its return type because it returns
  // both nullptr and a provider.
  static NautilusMenuProvider* provider = []() -> NautilusMenuProvider* {
    auto* module = G_TYPE_MODULE(g_object_new(testTypeModuleType(), nullptr));
    // No unuse follows, so the module stays in use until the process ends.
    if (!g_type_module_use(module)) {
      ADD_FAILURE() << "cannot load " << VESK_FINDER_SYNC_MODULE << ": " << ::dlerror();
      return nullptr;
    }
    const GType* types = nullptr;
    int count = 0;
    entryPoints.listTypes(&types, &count);
    EXPECT_EQ(count, 1);
    // The count is tested again because EXPECT_EQ lets the code go on, and types[0] may only be
    // read if there is an entry.
    if (count != 1 || !g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER)) return nullptr;
    return NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
  }();
  return provider;
}

// g_object_get returns a copy of a string property, which is freed here; a null value reads as
// empty text.
std::string stringProperty(gpointer object, const char* name) {
  char* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string result = value ? value : "";
  g_free(value);
  return result;
}

// A menu item as the test sees it: its label, and its submenu's items.
struct SeenItem {
  std::string label;
  std::vector<std::string> submenu;
  // Runs parallel to submenu: submenuItems[1] is the item whose label is submenu[1].
  std::vector<NautilusMenuItem*> submenuItems;
};

std::vector<SeenItem> seen(GList* items) {
  std::vector<SeenItem> result;
  for (GList* l = items; l; l = l->next) {
    SeenItem item{stringProperty(l->data, "label"), {}, {}};
    // Stays null for an item without a submenu. Otherwise g_object_get adds a reference, which is
    // dropped after the items are read.
    NautilusMenu* submenu = nullptr;
    g_object_get(l->data, "menu", &submenu, nullptr);
    if (submenu) {
      GList* subitems = nautilus_menu_get_items(submenu);
      for (GList* s = subitems; s; s = s->next) {
        item.submenu.push_back(stringProperty(s->data, "label"));
        item.submenuItems.push_back(NAUTILUS_MENU_ITEM(s->data));
      }
      g_list_free(subitems);
      g_object_unref(submenu);
    }
    result.push_back(item);
  }
  return result;
}

}  // namespace

namespace vesk {
namespace {

using namespace findertest;

class NautilusModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything changes, so that TearDown can put the old values back.
    savedDataHome_ = getenvOr("XDG_DATA_HOME");
    savedPath_ = getenvOr("PATH");
    // The module finds the container as the framework does, and xdg-open
    // through PATH: both point into this test's directory.
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    ::setenv("PATH",
             (recorder.directory().string() + ":" + savedPath_.value_or("/usr/bin:/bin")).c_str(),
             1);
    // Tests that share a process get the same provider under a changed environment, so they rely
    // on the module looking up both variables at each use.
    provider = loadProvider();
    ASSERT_NE(provider, nullptr);
    fs::create_directories(temp.path() / "files" / "folder");
    for (const char* name : {"a.txt", "b c.txt"})
      std::ofstream(temp.path() / "files" / name) << name;
  }
  void TearDown() override {
    for (auto* info : infos_) g_object_unref(info);
    restore("XDG_DATA_HOME", savedDataHome_);
    restore("PATH", savedPath_);
  }

  SharedContainer container() const {
    return SharedContainer(temp.path() / "data" / std::string(SharedContainer::appGroupIdentifier));
  }

  // The type is what the test says, not what is on disk, so a.txt can also pose as a special file.
  NautilusFileInfo* local(const char* name, GFileType type = G_FILE_TYPE_REGULAR) {
    return keep(newFileInfo(g_file_new_for_path((temp.path() / "files" / name).c_str()), type));
  }
  // g_file_new_for_uri does no I/O, so the place named need not exist.
  NautilusFileInfo* remote(const char* uri) {
    return keep(newFileInfo(g_file_new_for_uri(uri), G_FILE_TYPE_REGULAR));
  }

  std::vector<SeenItem> menuFor(std::vector<NautilusFileInfo*> selection) {
    GList* files = nullptr;
    for (auto* info : selection) files = g_list_append(files, info);
    GList* items = nautilus_menu_provider_get_file_items(provider, files);
    // Frees only the list's cells; the infos stay in infos_ until TearDown.
    g_list_free(files);
    auto result = seen(items);
    // The submenus keep their items alive while the test holds these.
    for (auto& item : result)
      for (auto* sub : item.submenuItems) g_object_ref(sub);
    // Kept until the destructor, so that items can still be activated after this returns and after
    // another menu was asked for.
    held_.push_back(items);
    return result;
  }

  // The recorder creates its script under temp, so temp must be declared first. The provider is
  // shared by all tests and is not released here.
  TempDirectory temp;
  URLRecorder recorder{temp.path() / "bin"};
  NautilusMenuProvider* provider = nullptr;

  // Runs after TearDown and releases each list together with its references to the items.
  ~NautilusModuleTest() override {
    for (GList* items : held_) g_list_free_full(items, g_object_unref);
  }

 private:
  // Passes the info through, so that a selection can be written inline while its release is left
  // to TearDown.
  NautilusFileInfo* keep(NautilusFileInfo* info) {
    infos_.push_back(info);
    return info;
  }
  // Copies the value, since a later setenv may invalidate the pointer, and tells an unset variable
  // from an empty one, which restore treats differently.
  static std::optional<std::string> getenvOr(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  std::optional<std::string> savedDataHome_;
  std::optional<std::string> savedPath_;
  std::vector<NautilusFileInfo*> infos_;
  std::vector<GList*> held_;
};

TEST_F(NautilusModuleTest, LocalFilesGetTheSendMenuWithOnlineContactsInNameOrder) {
  writeContacts(container(), {{"carol", true}, {"Alice", true}, {"Dave", false}, {"bob", true}});
  auto items = menuFor({local("a.txt"), local("b c.txt")});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Send with Vesk");
  EXPECT_EQ(items[0].submenu, (std::vector<std::string>{"Alice", "bob", "carol"}));
}

TEST_F(NautilusModuleTest, NamesAreShownAsTheyAreNotAsMnemonics) {
  // Each underscore is doubled by itself: one becomes two and two become four. The angle brackets
  // and the ampersand must come through unchanged.
  writeContacts(container(), {{"Ann_b__c_", true}, {"Zed <b>x</b> &amp;", true}});
  auto items = menuFor({local("a.txt")});
  ASSERT_EQ(items.size(), 1u);
  // Nautilus's menus take "__" for one underscore and no markup.
  EXPECT_EQ(items[0].submenu, (std::vector<std::string>{"Ann__b____c__", "Zed <b>x</b> &amp;"}));
}

TEST_F(NautilusModuleTest, SelectionsThatCannotBeSentGetNoMenu) {
  // Alice is online, so an empty result can only be due to the selection.
  writeContacts(container(), {{"Alice", true}});
  struct Case {
    const char* what;
    std::vector<NautilusFileInfo*> selection;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"a folder", {local("folder", G_FILE_TYPE_DIRECTORY)}},
      {"folders only",
       {local("folder", G_FILE_TYPE_DIRECTORY), local("folder", G_FILE_TYPE_DIRECTORY)}},
      {"a remote file", {remote("sftp://example.invalid/home/a.txt")}},
      {"a trashed file", {remote("trash:///a.txt")}},
      {"a special file", {local("a.txt", G_FILE_TYPE_SPECIAL)}},
  };
  for (const auto& c : cases) EXPECT_TRUE(menuFor(c.selection).empty()) << c.what;
}

TEST_F(NautilusModuleTest, NobodyOnlineGetsNoMenu) {
  // Has to come first: no contacts file exists until the next line writes one.
  EXPECT_TRUE(menuFor({local("a.txt")}).empty()) << "no contacts file";
  writeContacts(container(), {{"Alice", false}, {"bob", false}});
  EXPECT_TRUE(menuFor({local("a.txt")}).empty()) << "all offline";
}

TEST_F(NautilusModuleTest, ChoosingAContactWritesTheRequestAndOpensItsURL) {
  auto ids = writeContacts(container(), {{"carol", true}, {"Alice", true}, {"bob", true}});
  // A folder and a remote file among the files are left out of the request.
  auto items = menuFor({local("b c.txt"), local("folder", G_FILE_TYPE_DIRECTORY),
                        remote("sftp://example.invalid/x"), local("a.txt")});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].submenu.size(), 3u);
  ASSERT_EQ(items[0].submenu[1], "bob");

  // Another menu for other files in between does not change what this
  // menu's choice sends.
  menuFor({local("a.txt")});
  // Acts as a click on bob. The request file is looked for right after this returns, so it must
  // have been written by then.
  nautilus_menu_item_activate(items[0].submenuItems[1]);

  auto requests = sendRequests(container());
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0].second;
  // Bob is second in the menu but third in the file, hence ids[2].
  EXPECT_EQ(request.nodeId, ids[2]);
  EXPECT_EQ(request.paths, (std::vector<std::string>{(temp.path() / "files" / "b c.txt").string(),
                                                     (temp.path() / "files" / "a.txt").string()}));
  // The opener is a separate process, so the test waits for its output on the FIFO, for up to 30
  // seconds.
  auto call = recorder.nextCall();
  ASSERT_TRUE(call) << "xdg-open was not run";
  EXPECT_EQ(*call, (std::vector<std::string>{"argc=1",
                                             "vesk://send?req=" + request.requestId.toString()}));
}

}  // namespace
}  // namespace vesk
