/*
 * Checks where a configuration's values come from: those the caller gives, those filled in from
 * the machine and the account, and the fixed ones of app(). The expected defaults are mostly
 * obtained from the same static functions the constructor should use, and later tests pin down
 * those functions with tables of inputs. Host names are read from a file in a temporary directory.
 * The default destination is looked up in a child process, because the lookup happens once per
 * process and each case needs its own home directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <VeskKit/IrohNode.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/VeskConfiguration.hpp>
#include <VeskKit/VeskKit.hpp>
#include <cstdlib>
#include <fstream>
#include <support/TempDirectory.hpp>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The three nullopts are the destination, the label and the owner. The numbers all differ, so a
// value that ends up in the wrong field shows.
VeskConfiguration withEveryOptionAbsent(fs::path state) {
  return VeskConfiguration(std::move(state), std::nullopt, std::nullopt, std::nullopt,
                           ReceivePolicy(1, 2, 3.0), nullptr,
                           ControlPlaneLiveness{std::chrono::seconds(4), std::chrono::seconds(5),
                                                std::chrono::seconds(6)});
}

TEST(VeskConfigurationTest, FillsInOnlyWhatIsAbsent) {
  auto absent = withEveryOptionAbsent("/state");
  EXPECT_EQ(absent.stateDirectory, "/state");
  EXPECT_EQ(absent.destinationDirectory, VeskConfiguration::defaultDestination());
  EXPECT_EQ(absent.destinationDirectory.filename(), "Vesk");
  EXPECT_EQ(absent.label, VeskConfiguration::computerName());
  EXPECT_FALSE(absent.label.empty());
  EXPECT_EQ(absent.owner, VeskConfiguration::accountGivenName());
  EXPECT_EQ(absent.policy, ReceivePolicy(1, 2, 3.0));
  EXPECT_EQ(absent.liveness.tick, std::chrono::seconds(6));

  // An empty string is a given value, not an absent one, so label and owner stay empty and no
  // default replaces them.
  VeskConfiguration given("/state", fs::path("/in"), std::string(), std::string(),
                          ReceivePolicy::standard(), nullptr, ControlPlaneLiveness::standard);
  EXPECT_EQ(given.destinationDirectory, "/in");
  EXPECT_EQ(given.label, "");
  EXPECT_EQ(given.owner, "");
}

TEST(VeskConfigurationTest, StateFilesFollowTheStateDirectory) {
  auto configuration = withEveryOptionAbsent("/one");
  EXPECT_EQ(configuration.contactsFile(), "/one/contacts.json");
  EXPECT_EQ(configuration.sendQueueFile(), "/one/send-queue.json");
  // The paths are derived from stateDirectory at each call. Copies made at construction would
  // still point into /one here.
  configuration.stateDirectory = "/two";
  EXPECT_EQ(configuration.contactsFile(), "/two/contacts.json");
  EXPECT_EQ(configuration.sendQueueFile(), "/two/send-queue.json");
}

TEST(VeskConfigurationTest, TheApplicationsConfigurationHasTheStandardValues) {
  auto app = VeskConfiguration::app("Desk", "Ann");
  EXPECT_EQ(
      app.stateDirectory,
      SharedContainer::resolved(SharedContainer::appGroupIdentifier, LocalFileManager()).root);
  EXPECT_EQ(app.destinationDirectory, VeskConfiguration::defaultDestination());
  EXPECT_EQ(app.label, "Desk");
  EXPECT_EQ(app.owner, "Ann");
  EXPECT_EQ(app.policy, ReceivePolicy(25'000'000, 100'000'000'000, 1.1));
  EXPECT_EQ(app.liveness, (ControlPlaneLiveness{std::chrono::seconds(20), std::chrono::seconds(10),
                                                std::chrono::seconds(1)}));

  auto defaults = VeskConfiguration::app();
  EXPECT_EQ(defaults.label, VeskConfiguration::computerName());
  EXPECT_EQ(defaults.owner, VeskConfiguration::accountGivenName());

  Runtime runtime(1);
  auto node = std::make_shared<IrohNode>(runtime.executor(), NodeIdentity(Bytes(32, 7)),
                                         std::vector<std::string>{"vesk/control/1"});
  auto transport = app.makeTransport(node);
  // makeTransport() returns a base pointer, so the cast is what shows which transport the standard
  // configuration selects.
  EXPECT_NE(dynamic_cast<StreamTransport*>(transport.get()), nullptr);
}

TEST(VeskConfigurationTest, TheLibraryVersionIsTheScaffoldsOne) {
  EXPECT_EQ(VeskKit::version, "0.1.0-scaffold");
  // Compares addresses: the library must hand out the shared logger itself, not an equal one.
  EXPECT_EQ(&VeskKit::log(), &Logger::shared());
  EXPECT_FALSE(VeskKit::bundleIdentifier.empty());
}

TEST(GivenNameTest, IsTheFirstSpaceSeparatedWordOrTheWholeName) {
  struct Case {
    std::string_view fullName;
    std::string_view expected;
  };
  // Only the space separates words, so a tab stays inside the name. Leading spaces are skipped,
  // and a name made of nothing but spaces has no first word and comes back whole.
  const Case cases[] = {
      {"Ann Lee", "Ann"},
      {"Ann", "Ann"},
      {"  Ann  Lee ", "Ann"},
      {"   ", "   "},
      {"", ""},
      {"Ann\tLee", "Ann\tLee"},
      {"Zoë Ärm", "Zoë"},
      {"Jean-Luc Picard", "Jean-Luc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VeskConfiguration::givenName(c.fullName), c.expected)
        << "full name \"" << c.fullName << "\"";
  }
}

TEST(ComputerNameTest, IsThePrettyHostNameElseTheHostName) {
  TempDirectory temp;
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero at its end survives even if the name is
  // cut off.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* content;  // null: no file
    std::string expected;
  };
  // Either kind of quote is stripped, and the other kind may appear inside. An empty value, a
  // missing closing quote or a key that merely starts with PRETTY_HOSTNAME counts as no name, and
  // the host name is used.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ann's Laptop\"\nCHASSIS=laptop\n", "Ann's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Desk \"2\"'\n", "Desk \"2\""},
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"PRETTY_HOSTNAME=\n", host},
      {"PRETTY_HOSTNAME=\"unterminated\n", host},
      {"PRETTY_HOSTNAMES=x\n", host},
      {nullptr, host},
  };
  for (const auto& c : cases) {
    auto file = temp.path() / "machine-info";
    fs::remove(file);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // computerName() opens the file.
    if (c.content) std::ofstream(file) << c.content;
    EXPECT_EQ(VeskConfiguration::computerName(file), c.expected) << (c.content ? c.content : "");
  }
}

// defaultDestination() of a fresh process with that home directory and
// user-dirs.dirs.
std::string destinationIn(const fs::path& home, const char* userDirs) {
  // Clears what the previous case left, so a null userDirs really means that no file exists.
  fs::remove_all(home / ".config");
  if (userDirs) {
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << userDirs;
  }
  // XDG_CONFIG_HOME is removed from the child's environment because it would take precedence over
  // the .config directory prepared here.
  auto command =
      "env -u XDG_CONFIG_HOME HOME='" + home.string() + "' " + VESK_PRINT_DEFAULT_DESTINATION;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  // Reads until the child closes its end, and only then waits for it in pclose(), which also
  // yields the exit status.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0);
  return out;
}

TEST(DefaultDestinationTest, IsVeskInTheUsersDownloadDirectory) {
  TempDirectory temp;
  auto home = temp.path();
  // $HOME inside the entry must be expanded to the child's home. A file without the download entry
  // and no file at all both lead to Downloads.
  EXPECT_EQ(destinationIn(home, "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"),
            (home / "Téléchargements" / "Vesk").string());
  EXPECT_EQ(destinationIn(home, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"),
            (home / "Downloads" / "Vesk").string());
  EXPECT_EQ(destinationIn(home, nullptr), (home / "Downloads" / "Vesk").string());
}

}  // namespace
}  // namespace vesk
