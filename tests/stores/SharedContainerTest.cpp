/*
 * Checks where the shared directory is placed, how it is laid out, and what is read from and
 * written to it. SharedContainer::resolved() picks the root from SystemDirectories, else from the
 * environment, and the file paths derive from that root alone. SharedContacts reads contacts.json
 * leniently, giving an empty list for a missing or corrupt file, but raises an error when a send
 * request cannot be written. Two tests change process-wide settings, namely TMPDIR,
 * XDG_RUNTIME_DIR and the umask, so they must not share a process with tests running in parallel
 * threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <VeskKit/Logger.hpp>
#include <VeskKit/SharedContacts.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <VeskKit/VeskError.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "StoreTestSupport.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using storetest::at;

// TMPDIR pointed at a fresh directory while it lives.
class ScopedTemporaryDirectory {
 public:
  ScopedTemporaryDirectory() {
    // dir_ is constructed before this body runs, while TMPDIR still has its old value. The saved
    // value is optional because unset and empty are different states to restore.
    if (const char* saved = std::getenv("TMPDIR")) saved_ = saved;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~ScopedTemporaryDirectory() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  storetest::TempDirectory dir_;
  std::optional<std::string> saved_;
};

const char* const kFallbackWarning = "App Group %{public}s unavailable; using development fallback";

TEST(SharedContainer, ResolvesTheGroupContainerOrTheLoggedDevelopmentFallback) {
  auto sink = std::make_shared<CapturingLogSink>();
  ScopedLogSink scoped(sink);
  LocalFileManager files;

  SystemDirectories provided{fs::path("/home/me/.local/share"), {"/home/me/.local/share"}};
  EXPECT_EQ(SharedContainer::resolved("group.test", files, provided).root,
            fs::path("/home/me/.local/share/group.test"));
  EXPECT_TRUE(sink->entries().empty());

  // Without a group container, the first applicationSupport entry is used and the second is
  // ignored. The error is logged on each call, not once per process, so the log holds 1 entry
  // after the first call and 2 after the second.
  SystemDirectories missing{std::nullopt, {"/home/me/Support", "/elsewhere"}};
  for (int call = 1; call <= 2; ++call) {
    auto fallback = SharedContainer::resolved("group.test", files, missing);
    EXPECT_EQ(fallback.root, fs::path("/home/me/Support/Vesk"));
    EXPECT_EQ(fallback.root.filename(), "Vesk");
    auto logged = sink->entries();
    ASSERT_EQ(logged.size(), std::size_t(call));
    EXPECT_EQ(logged.back(),
              (CapturingLogSink::Entry{LogLevel::error, "VeskKit",
                                       Logger::format(kFallbackWarning, {"group.test"})}));
  }
  EXPECT_EQ(sink->entries().back().message,
            "App Group group.test unavailable; using development fallback");
  // Resolving only computes this path; the directory is not created, unlike the temporary fallback
  // tested further down.
  EXPECT_FALSE(fs::exists("/home/me/Support/Vesk"));

  // No home at all still gives a place, and never fails; it is private to
  // the user: the runtime directory, else a temporary name carrying the uid
  // (a bare shared "/tmp/Vesk" could be claimed first by another account).
  std::string savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(SharedContainer::resolved("group.test", files, SystemDirectories{}).root,
            fs::path("/run/user/4242/Vesk"));
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    ScopedTemporaryDirectory temp;
    auto nowhere = SharedContainer::resolved("group.test", files, SystemDirectories{});
    // For uid 1000 this ends in Vesk-1000.
    EXPECT_EQ(nowhere.root, temp.path() / ("Vesk-" + std::to_string(::getuid())));
    EXPECT_TRUE(nowhere.root.is_absolute());
  }
  if (!savedRuntime.empty()) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

// In a directory every account may write to, another one could have made
// the fallback first, with a planted identity key in it, or left it open to
// read what we write.
TEST(SharedContainer, TheTemporaryFallbackIsMadePrivateAndOnlyAPrivateOneIsTaken) {
  LocalFileManager files;
  std::string savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> prepare;
    // True if resolved() returns the prepared directory. Otherwise it must throw, and not move on
    // to yet another place.
    bool taken;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"ours and private",
       [](const fs::path& root) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0700));
       },
       true},
      {"readable by others",
       [](const fs::path& root) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0755));
       },
       false},
      {"writable by the group",
       [](const fs::path& root) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0770));
       },
       false},
      {"a link to a private directory",
       [](const fs::path& root) {
         // Following the link would find a directory that passes the owner and mode checks, so the
         // link itself has to be examined.
         fs::create_directory(root.string() + "-real");
         fs::permissions(root.string() + "-real", fs::perms(0700));
         fs::create_directory_symlink(root.string() + "-real", root);
       },
       false},
      {"a file", [](const fs::path& root) { storetest::writeText(root, "x"); }, false},
      {"another user's",
       [](const fs::path& root) {
         fs::create_directory(root);
         fs::permissions(root, fs::perms(0700));
         // As root the test can hand it to someone else; otherwise the
         // directory stays ours and the case is skipped below.
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(root.c_str(), 65534, 65534), 0);
         }
       },
       false},
  };
  const auto umask = ::umask(0);  // the mode must not depend on it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without root the chown in prepare() does not happen and the directory would be accepted, the
    // opposite of what the case expects.
    if (std::string_view(c.what) == "another user's" && ::geteuid() != 0) continue;
    ScopedTemporaryDirectory temp;
    const auto root = temp.path() / ("Vesk-" + std::to_string(::getuid()));
    c.prepare(root);
    if (!c.taken) {
      EXPECT_THROW(SharedContainer::resolved("group.test", files, SystemDirectories{}),
                   fs::filesystem_error);
      continue;
    }
    EXPECT_EQ(SharedContainer::resolved("group.test", files, SystemDirectories{}).root, root);
    struct stat st {};
    // lstat() does not follow links, so S_ISDIR also shows that root is no link. The mask 07777
    // keeps the permission, set-id and sticky bits and drops the file type.
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  ::umask(umask);
  if (!savedRuntime.empty()) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

TEST(SharedContainer, CurrentDirectoriesFollowXdgDataHome) {
  // Uses the environment the tests run in, so which branch is checked depends on the machine. A
  // relative XDG_DATA_HOME is ignored, as the XDG specification requires, and HOME=/home/me then
  // gives /home/me/.local/share.
  auto directories = SystemDirectories::current();
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome && fs::path(dataHome).is_absolute()) {
    EXPECT_EQ(directories.groupContainers, fs::path(dataHome));
  } else if (home && fs::path(home).is_absolute()) {
    EXPECT_EQ(directories.groupContainers, fs::path(home) / ".local" / "share");
  }
  if (directories.groupContainers) {
    EXPECT_EQ(directories.applicationSupport, std::vector<fs::path>{*directories.groupContainers});
  }
  // An empty identifier would make the group's root the data directory itself.
  EXPECT_FALSE(SharedContainer::appGroupIdentifier.empty());
}

TEST(SharedContainer, LayoutIsFixedRelativeToTheRoot) {
  SharedContainer container("/data/group");
  EXPECT_EQ(container.contactsFile(), fs::path("/data/group/contacts.json"));
  EXPECT_EQ(container.sendRequestsDirectory(), fs::path("/data/group/send-requests"));
  for (int i = 0; i < 5; ++i) {
    auto id = Uuid::random();
    auto file = container.sendRequestFile(id);
    EXPECT_EQ(file.parent_path(), container.sendRequestsDirectory());
    EXPECT_EQ(file.filename().string(), id.toString() + ".json");
    // The id is written in upper case, so one id has one file name on a case-sensitive file
    // system. The search can cover the extension too, as .json has none of the letters a to f.
    EXPECT_EQ(file.filename().string().find_first_of("abcdef"), std::string::npos);
  }
}

class SharedContactsTest : public ::testing::Test {
 protected:
  SharedContainer container() const { return SharedContainer(dir_.path() / "group"); }
  void writeContacts(const ContactsFile& file) {
    fs::create_directories(container().root);
    LocalFileManager().writeAtomically(container().contactsFile(), file.encoded());
  }
  static Contact contact(std::string nodeId, std::string label, std::optional<std::string> owner) {
    return Contact(std::move(nodeId), std::move(label), std::move(owner), at(0), std::nullopt);
  }
  std::vector<std::string> onlineNames() {
    std::vector<std::string> names;
    for (const auto& entry : SharedContacts::online(container())) names.push_back(entry.name);
    return names;
  }

  storetest::TempDirectory dir_;
};

TEST_F(SharedContactsTest, AMissingOrCorruptContactsFileReadsAsEmpty) {
  EXPECT_TRUE(SharedContacts::online(container()).empty());
  auto empty = SharedContacts::load(container());
  EXPECT_EQ(empty.version, 1);
  EXPECT_TRUE(empty.contacts.empty());
  EXPECT_TRUE(empty.onlineNodeIds.empty());

  fs::create_directories(container().root);
  // ContactsFile::decode() throws on such text; load() has to turn that into an empty file. The
  // third is valid JSON that lacks onlineNodeIds, updatedAt and version.
  for (const char* bad : {"", "{", R"({"contacts": []})", "[]"}) {
    storetest::writeText(container().contactsFile(), bad);
    EXPECT_TRUE(SharedContacts::load(container()).contacts.empty()) << bad;
    EXPECT_TRUE(SharedContacts::online(container()).empty()) << bad;
  }
}

TEST_F(SharedContactsTest, OnlineContactsAreNamedAgainstEveryContactAndSortedByName) {
  struct Case {
    const char* what;
    std::vector<Contact> contacts;
    std::vector<std::string> online;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"case-insensitive order",
       {contact("n1", "bob", std::nullopt), contact("n2", "Alice", std::nullopt)},
       {"n1", "n2"},
       {"Alice", "bob"}},
      {"shared owners, an offline contact",
       {contact("n1", "Laptop", "Anna"), contact("n2", "Desk", "Anna"),
        contact("n3", "Phone", "Ben")},
       {"n2", "n1"},
       {"Anna \u00B7 Desk", "Anna \u00B7 Laptop"}},
      {"the other Anna offline, Ben online",
       {contact("n1", "Laptop", "Anna"), contact("n2", "Desk", "anna"),
        contact("n3", "Phone", "Ben")},
       {"n3", "n1"},
       {"Anna \u00B7 Laptop", "Ben"}},
      {"unknown node ids contribute nothing",
       {contact("n1", "Laptop", std::nullopt)},
       {"ghost", "n1"},
       {"Laptop"}},
      {"equal names keep file order, accents sort after their base letter",
       {contact("n1", "\u00C9mile", std::nullopt), contact("n2", "zed", std::nullopt),
        contact("n3", "emile", std::nullopt), contact("n4", "Zed", std::nullopt),
        contact("n5", "Eve", std::nullopt)},
       {"n1", "n2", "n3", "n4", "n5"},
       {"emile", "\u00C9mile", "Eve", "zed", "Zed"}},
  };
  for (const auto& c : cases) {
    writeContacts(ContactsFile(1, at(0), c.contacts, c.online));
    EXPECT_EQ(onlineNames(), c.names) << c.what;
  }
  // Ties keep file order: zed (n2) before Zed (n4).
  auto online = SharedContacts::online(container());
  // The file from the last case above is still in place, so these indexes depend on that case
  // staying last.
  EXPECT_EQ(online[3].contact.nodeId(), "n2");
  EXPECT_EQ(online[4].contact.nodeId(), "n4");
}

TEST_F(SharedContactsTest, WriteCreatesTheDirectoryAndTheFileDecodesBackEqual) {
  SendRequest request(Uuid::random(), "n1", {"/home/me/a b.txt", "/home/me/\xC3\xA9t\xC3\xA9.png"});
  // The group directory does not exist yet; write() has to create it along with send-requests.
  SharedContacts::write(request, container());
  auto file = container().sendRequestFile(request.requestId);
  EXPECT_EQ(SendRequest::decode(LocalFileManager().readFile(file)), request);
  auto value = nlohmann::json::parse(storetest::readText(file));
  EXPECT_EQ(value["requestId"], request.requestId.toString());

  // The same id again replaces the file.
  SendRequest again(request.requestId, "n2", {});
  // The file name comes from the id alone, so a new node id and an empty path list still land on
  // the same file.
  SharedContacts::write(again, container());
  EXPECT_EQ(SendRequest::decode(LocalFileManager().readFile(file)), again);
}

// The host must find the same files again from the request; a path that
// is not UTF-8 cannot be stored as text, so it is refused in words, and no
// file is left that the host would fail on.
TEST_F(SharedContactsTest, WriteRefusesWhatTheRequestFileCannotHold) {
  // One bad string is enough to refuse the whole request, whether it is a path beside a good one
  // or the node id.
  const SendRequest cases[] = {
      {Uuid::random(), "n1", {"/home/me/ok.txt", "/home/me/caf\xE9.txt"}},
      {Uuid::random(), "n\xFF", {"/home/me/ok.txt"}},
  };
  for (const auto& request : cases) {
    EXPECT_THROW(SharedContacts::write(request, container()), VeskError);
    EXPECT_FALSE(fs::exists(container().sendRequestFile(request.requestId)));
  }
}

TEST_F(SharedContactsTest, WriteRaisesWhenTheContainerCannotBeCreated) {
  // A regular file occupies the container's path, so no directory can be made there. Unlike
  // reading, writing must report this: otherwise the request would be lost unnoticed.
  storetest::writeText(dir_.path() / "group", "a file where the container should be");
  SendRequest request(Uuid::random(), "n1", {"/f"});
  EXPECT_THROW(SharedContacts::write(request, container()), fs::filesystem_error);
}

TEST(SendRequestDecoding, RequiresEveryKey) {
  // The last id is one digit short, with 11 in its final group. It must fail as a json::exception
  // like the other faults, so callers have one type to catch.
  const char* cases[] = {
      R"({"paths": [], "requestId": "AB000000-0000-0000-0000-000000000001"})",
      R"({"nodeId": "n", "requestId": "AB000000-0000-0000-0000-000000000001"})",
      R"({"nodeId": "n", "paths": []})",
      R"({"nodeId": "n", "paths": [1], "requestId": "AB000000-0000-0000-0000-000000000001"})",
      R"({"nodeId": "n", "paths": [], "requestId": "AB000000-0000-0000-0000-00000000000"})",
  };
  for (const char* document : cases) {
    EXPECT_THROW(SendRequest::decode(asBytes(document)), nlohmann::json::exception) << document;
  }
  auto lower = SendRequest::decode(asBytes(
      R"({"nodeId": "n", "paths": ["/a"], "requestId": "ab000000-0000-0000-0000-000000000001",
          "extra": 1})"));
  // Decoding accepts a lower-case id and normalises it, so sendRequestFile() gives the upper-case
  // name for it too.
  EXPECT_EQ(lower.requestId.toString(), "AB000000-0000-0000-0000-000000000001");
}

}  // namespace
}  // namespace vesk
