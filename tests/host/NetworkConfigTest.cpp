// The daemon's settings beyond the local network: its configuration file,
// the secrets in it, and the flags that override it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <VeskHost/NetworkConfig.hpp>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "support/TempDirectory.hpp"

namespace vesk::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a temporary directory for real files and a fake environment held in a map, so
// the process's own variables don't influence the results. Tests go through load() when file modes
// or raw text matter, and through refusal() when a parsed JSON document is enough.
class NetworkConfigTest : public ::testing::Test {
 protected:
  // The mode is set after the text is written, so the umask has no say in the result. The
  // temporary stream closes at the end of its statement, so the text is on disk before the path is
  // returned. Writing the same name again replaces the content.
  fs::path write(const std::string& name, const std::string& text, fs::perms mode) {
    auto path = dir_.path() / name;
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path;
  }

  // The lambda holds `this` and looks in variables_ at the time of the call, so it must not
  // outlive the fixture. An absent name gives nullopt, which differs from a variable set to "".
  Environment environment() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = variables_.find(name);
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    };
  }

  // The ConfigError's message, or "" when it parsed.
  std::string refusal(const json& document, bool othersMayRead = false) const {
    // No file is opened for the document: "daemon.json" is just the label that messages start
    // with. Exceptions other than ConfigError are not caught here, so they fail the test instead
    // of looking like a refusal.
    try {
      NetworkConfig::fromJson(document, "daemon.json", othersMayRead, environment());
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "";
  }

  TempDirectory dir_;
  // Holds the one variable that the good documents name in passwordEnv. UNSET_VAR must stay
  // absent, because a row of the refusal table depends on it.
  std::map<std::string, std::string> variables_{{"TURN_SECRET", "from-env"}};
  // 0600, the mode that a file holding a password needs.
  static constexpr fs::perms privateMode = fs::perms::owner_read | fs::perms::owner_write;
  // 0644, which is 0600 plus 0040 and 0004. It has no write bit for group or others, so it
  // exercises the read rule apart from the write rule.
  static constexpr fs::perms readableMode =
      privateMode | fs::perms::group_read | fs::perms::others_read;
};

// The second argument of load() tells whether a missing file matters: with false the defaults come
// back, with true the same situation is a ConfigError.
TEST_F(NetworkConfigTest, WithoutAFileTheDaemonReachesNoServerAndMapsItsPort) {
  auto config = NetworkConfig::load(dir_.path() / "daemon.json", false, environment());
  EXPECT_TRUE(config.turnServers.empty());
  EXPECT_TRUE(config.stunServers.empty());
  EXPECT_TRUE(config.dhtBootstrap.empty());
  EXPECT_EQ(config.dhtPort, 0);
  EXPECT_TRUE(config.relay);
  EXPECT_TRUE(config.globalDiscovery);
  EXPECT_TRUE(config.portMapping);
  // This comparison alone would pass whatever the defaults were, so the checks above pin their
  // values one by one.
  EXPECT_EQ(config, NetworkConfig{});

  // A try block is used instead of EXPECT_THROW because the text of the message is checked too.
  // ADD_FAILURE covers the path on which nothing is thrown.
  try {
    NetworkConfig::load(dir_.path() / "named.json", true, environment());
    ADD_FAILURE() << "a named file that is missing was accepted";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), (dir_.path() / "named.json").string() + ": no such file");
  }
}

TEST_F(NetworkConfigTest, AGoodFileFillsEveryField) {
  // The password is the first line without its newline, so the second line must not show up in
  // turn[0].password.
  auto secret = write("turn-secret", "from-file\nsecond line ignored\n", privateMode);
  // In nlohmann's brace syntax a list made up of pairs that start with a string becomes an object,
  // and other lists become arrays. The innermost extra braces therefore matter: {{"host",
  // "open-relay.test"}} is an object with one member. The four TURN servers cover a password from
  // a file, from the environment, inline, and no login at all.
  json document = {
      {"turnServers",
       {{{"host", "turn.example.net"}, {"username", "ann"}, {"passwordFile", secret.string()}},
        {{"host", "192.0.2.7"},
         {"port", 5349},
         {"username", "ann"},
         {"passwordEnv", "TURN_SECRET"}},
        {{"host", "2001:db8::1"}, {"username", "bob"}, {"password", "inline"}},
        {{"host", "open-relay.test"}}}},
      {"stunServers", {"stun.example.net", "198.51.100.1:19302", "[2001:db8::2]:3479"}},
      {"dhtBootstrap", {"dht.example.net:6881", "[2001:db8::3]:6882"}},
      {"dhtPort", 6881},
      {"relay", false},
      {"globalDiscovery", false},
      {"portMapping", false}};
  // The document holds an inline password, so a mode that lets others read it would make load()
  // refuse the file.
  auto path = write("daemon.json", document.dump(), privateMode);
  auto config = NetworkConfig::load(path, true, environment());

  ASSERT_EQ(config.turnServers.size(), 4u);
  const auto& turn = config.turnServers;
  EXPECT_EQ(turn[0].host, "turn.example.net");
  // The first server gives no port, so this is the default. The second one shows that a given
  // port, 5349, replaces it.
  EXPECT_EQ(turn[0].port, 3478);
  EXPECT_EQ(turn[0].username, "ann");
  EXPECT_EQ(turn[0].password, "from-file");
  EXPECT_EQ(turn[1].host, "192.0.2.7");
  EXPECT_EQ(turn[1].port, 5349);
  EXPECT_EQ(turn[1].password, "from-env");
  // A TURN host has its own "port" key, so an IPv6 address stands there without brackets. The STUN
  // and DHT strings need brackets to tell the address from the port.
  EXPECT_EQ(turn[2].host, "2001:db8::1");
  EXPECT_EQ(turn[2].password, "inline");
  EXPECT_EQ(turn[3].host, "open-relay.test");
  EXPECT_TRUE(turn[3].username.empty() && turn[3].password.empty());
  // Entries are stored with their port filled in: "stun.example.net" becomes
  // "stun.example.net:3478", while entries that already have a port keep their text, brackets
  // included.
  EXPECT_EQ(config.stunServers,
            (std::vector<std::string>{"stun.example.net:3478", "198.51.100.1:19302",
                                      "[2001:db8::2]:3479"}));
  EXPECT_EQ(config.dhtBootstrap,
            (std::vector<std::string>{"dht.example.net:6881", "[2001:db8::3]:6882"}));
  EXPECT_EQ(config.dhtPort, 6881);
  EXPECT_FALSE(config.relay);
  EXPECT_FALSE(config.globalDiscovery);
  EXPECT_FALSE(config.portMapping);

  // No password reaches the log line.
  auto line = config.describe();
  // These two finds show that the line really describes the servers. On an empty line the password
  // checks below would pass without proving anything.
  EXPECT_NE(line.find("ann@turn.example.net:3478"), std::string::npos) << line;
  EXPECT_NE(line.find("[2001:db8::2]:3479"), std::string::npos) << line;
  for (const char* secretText : {"from-file", "from-env", "inline"}) {
    EXPECT_EQ(line.find(secretText), std::string::npos) << line;
  }
}

TEST_F(NetworkConfigTest, EachBadKeyOrValueIsRefusedByName) {
  // One row is a whole document with a single mistake and the exact message it must give. The
  // message is compared in full, so a change of wording has to be made here as well.
  struct Case {
    json document;
    std::string message;
  };
  // List positions in the messages count from 0: in {"ok.example", 3478} the first entry is fine
  // and the number is reported as stunServers[1]. For ports the lower bound differs by key, since
  // dhtPort accepts 0 but server ports start at 1. The values 65536, -1, 6881.5 and "6881" cover a
  // number too large, a negative one, a fraction and a string.
  const std::vector<Case> cases = {
      {json::array(), "daemon.json: must hold one JSON object"},
      {{{"realy", false}},
       "daemon.json: unknown key \"realy\" (known: dhtBootstrap, dhtPort, globalDiscovery, "
       "portMapping, relay, stunServers, turnServers)"},
      {{{"relay", "no"}}, "daemon.json: relay: must be true or false"},
      {{{"globalDiscovery", 0}}, "daemon.json: globalDiscovery: must be true or false"},
      {{{"portMapping", nullptr}}, "daemon.json: portMapping: must be true or false"},
      {{{"dhtPort", 65536}}, "daemon.json: dhtPort: must be a whole number from 0 to 65535"},
      {{{"dhtPort", -1}}, "daemon.json: dhtPort: must be a whole number from 0 to 65535"},
      {{{"dhtPort", 6881.5}}, "daemon.json: dhtPort: must be a whole number from 0 to 65535"},
      {{{"dhtPort", "6881"}}, "daemon.json: dhtPort: must be a whole number from 0 to 65535"},
      {{{"stunServers", "stun.example.net"}},
       "daemon.json: stunServers: must be a list of \"HOST:PORT\" strings"},
      {{{"stunServers", {"ok.example", 3478}}}, "daemon.json: stunServers[1]: must be a string"},
      {{{"stunServers", {"stun.example.net:0"}}},
       "daemon.json: stunServers[0]: the port must be a number from 1 to 65535"},
      {{{"stunServers", {"stun.example.net:99999"}}},
       "daemon.json: stunServers[0]: the port must be a number from 1 to 65535"},
      {{{"stunServers", {"bad host:3478"}}},
       "daemon.json: stunServers[0]: \"bad host\" is not a host name or address"},
      {{{"stunServers", {""}}}, "daemon.json: stunServers[0]: \"\" is not a host name or address"},
      {{{"stunServers", {"2001:db8::1"}}},
       "daemon.json: stunServers[0]: write an IPv6 address as [ADDRESS]:PORT"},
      {{{"stunServers", {"[2001:db8::1"}}},
       "daemon.json: stunServers[0]: an IPv6 address lacks its \"]\""},
      {{{"stunServers", {"[example.net]:1"}}},
       "daemon.json: stunServers[0]: \"example.net\" is not an IPv6 address"},
      {{{"dhtBootstrap", {"dht.example.net"}}}, "daemon.json: dhtBootstrap[0]: needs \":PORT\""},
      {{{"dhtBootstrap", {"-dht.example.net:6881"}}},
       "daemon.json: dhtBootstrap[0]: \"-dht.example.net\" is not a host name or address"},
      {{{"turnServers", {"turn.example.net"}}},
       "daemon.json: turnServers[0]: must be an object with \"host\", \"port\", \"username\""},
      {{{"turnServers", {{{"port", 3478}}}}}, "daemon.json: turnServers[0]: needs \"host\""},
      {{{"turnServers", {{{"host", "turn.example.net:3478"}}}}},
       "daemon.json: turnServers[0].host: \"turn.example.net:3478\" is not an IPv6 address (the "
       "port goes in \"port\")"},
      {{{"turnServers", {{{"host", "turn.example.net"}, {"port", 0}}}}},
       "daemon.json: turnServers[0].port: must be a whole number from 1 to 65535"},
      {{{"turnServers", {{{"host", "turn.example.net"}, {"user", "ann"}}}}},
       "daemon.json: turnServers[0]: unknown key \"user\" (known: host, password, passwordEnv, "
       "passwordFile, port, username)"},
      {{{"turnServers", {{{"host", "turn.example.net"}, {"username", "ann"}}}}},
       "daemon.json: turnServers[0]: needs \"passwordFile\", \"passwordEnv\" or \"password\" "
       "with \"username\""},
      {{{"turnServers", {{{"host", "turn.example.net"}, {"password", "x"}}}}},
       "daemon.json: turnServers[0]: a password needs \"username\""},
      {{{"turnServers",
         {{{"host", "turn.example.net"},
           {"username", "ann"},
           {"password", "x"},
           {"passwordEnv", "TURN_SECRET"}}}}},
       "daemon.json: turnServers[0]: give only one of \"password\", \"passwordFile\", "
       "\"passwordEnv\""},
      {{{"turnServers", {{{"host", "turn.example.net"}, {"username", ""}, {"password", "x"}}}}},
       "daemon.json: turnServers[0].username: must not be empty"},
      {{{"turnServers", {{{"host", "turn.example.net"}, {"username", "ann"}, {"password", ""}}}}},
       "daemon.json: turnServers[0].password: must not be empty"},
      {{{"turnServers",
         {{{"host", "turn.example.net"}, {"username", "ann"}, {"passwordEnv", "UNSET_VAR"}}}}},
       "daemon.json: turnServers[0]: the environment variable UNSET_VAR is not set"},
      {{{"turnServers",
         {{{"host", "turn.example.net"},
           {"username", "ann"},
           {"passwordFile", (dir_.path() / "missing").string()}}}}},
       "daemon.json: turnServers[0]: the password file " + (dir_.path() / "missing").string() +
           " does not exist"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the dumped document tells which row
  // failed. A document that is wrongly accepted shows up as "" against its message.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.document), c.message) << c.document.dump();

  // What is not JSON at all.
  auto garbage = write("daemon.json", "{\"relay\": tru}", privateMode);
  try {
    NetworkConfig::load(garbage, true, environment());
    ADD_FAILURE() << "garbage was accepted";
  } catch (const ConfigError& error) {
    // Just the start is compared, so the detail after "not valid JSON: " is free to vary.
    EXPECT_TRUE(std::string(error.what()).starts_with(garbage.string() + ": not valid JSON: "))
        << error.what();
  }
}

TEST_F(NetworkConfigTest, SecretsAreTakenOnlyFromFilesNoOneElseCanRead) {
  json inlinePassword = {
      {"turnServers", {{{"host", "turn.example.net"}, {"username", "ann"}, {"password", "x"}}}}};

  // A readable file may name servers, but not hold a password.
  auto readable = write("daemon.json", inlinePassword.dump(), readableMode);
  try {
    NetworkConfig::load(readable, true, environment());
    ADD_FAILURE() << "a password in a file others can read was accepted";
  } catch (const ConfigError& error) {
    EXPECT_NE(
        std::string(error.what())
            .find(readable.string() + ": turnServers[0].password: this file can be read by others"),
        std::string::npos)
        << error.what();
  }
  // The content stays the same and only the mode changes from 0644 to 0600, so the refusal above
  // must have come from the mode.
  fs::permissions(readable, privateMode);
  EXPECT_EQ(NetworkConfig::load(readable, true, environment()).turnServers.at(0).password, "x");

  // Same mode as the refused file, but with no password in it, so being readable by others is no
  // reason to refuse it.
  auto shared =
      write("shared.json", json{{"stunServers", {"stun.example.net"}}}.dump(), readableMode);
  EXPECT_EQ(NetworkConfig::load(shared, true, environment()).stunServers.size(), 1u);

  // Whoever may write the file chooses the servers: refused, secret or not.
  fs::permissions(shared, readableMode | fs::perms::group_write);
  try {
    NetworkConfig::load(shared, true, environment());
    ADD_FAILURE() << "a file others may write was accepted";
  } catch (const ConfigError& error) {
    EXPECT_EQ(std::string(error.what()), shared.string() +
                                             ": can be written by others (mode 0664), who could "
                                             "choose the servers the daemon talks to: chmod go-w " +
                                             shared.string());
  }

  // A password file must be the user's alone, and hold a password.
  auto secret = write("secret", "s3cret\n", readableMode);
  json fromFile = {
      {"turnServers",
       {{{"host", "turn.example.net"}, {"username", "ann"}, {"passwordFile", secret.string()}}}}};
  // The mode of the password file is checked apart from that of the configuration. Here the
  // document counts as private, since othersMayRead is false, and the refusal is about the secret
  // file alone.
  EXPECT_EQ(refusal(fromFile), "daemon.json: turnServers[0]: the password file " + secret.string() +
                                   " can be read or written by others (mode 0644); make it yours "
                                   "alone: chmod 600 " +
                                   secret.string());
  fs::permissions(secret, privateMode);
  EXPECT_EQ(refusal(fromFile), "");
  // Truncating an existing file keeps its mode, so it is still 0600 and the check for content is
  // reached. The file has one byte, but its first line is empty, and that counts as no password.
  std::ofstream(secret, std::ios::trunc) << "\n";
  EXPECT_EQ(refusal(fromFile),
            "daemon.json: turnServers[0]: the password file " + secret.string() + " is empty");

  // A directory or a special file is not read.
  fromFile["turnServers"][0]["passwordFile"] = dir_.path().string();
  EXPECT_EQ(refusal(fromFile), dir_.path().string() + ": not a regular file");
}

TEST_F(NetworkConfigTest, FlagsReplaceWhatTheFileSays) {
  auto secret = write("turn-secret", "flag-secret\n", privateMode);
  // The values are chosen to differ from the flags below, so that a flag that is ignored shows up
  // in the merged result.
  auto path = write(
      "daemon.json",
      json{{"turnServers",
            {{{"host", "file-turn.example"}, {"username", "ann"}, {"passwordEnv", "TURN_SECRET"}}}},
           {"stunServers", {"file-stun.example"}},
           {"dhtBootstrap", {"file-dht.example:6881"}},
           {"dhtPort", 6881},
           {"portMapping", false}}
          .dump(),
      privateMode);
  auto file = NetworkConfig::load(path, true, environment());

  // No flag: the file's values.
  EXPECT_EQ(file.overriddenBy({}, environment()), file);

  NetworkOverrides flags;
  // The form is USER@HOST:PORT with user and port optional. "[2001:db8::9]" must give the host
  // without brackets, port 3478 and no user.
  flags.turn = {"bob@turn.example:3479", "[2001:db8::9]"};
  flags.turnPasswordFile = secret;
  flags.stun = {"stun.example", "192.0.2.1:19302"};
  flags.dhtBootstrap = {"dht.example:6882"};
  // Zero and false are values in their own right here: 0 must replace the file's 6881, so an
  // override that was given has to be told apart from one left unset.
  flags.dhtPort = 0;
  flags.relay = false;
  flags.globalDiscovery = false;
  flags.portMapping = true;
  auto merged = file.overriddenBy(flags, environment());
  // Two servers, not three: the list from the flags replaces the file's list instead of being
  // added to it.
  ASSERT_EQ(merged.turnServers.size(), 2u);
  EXPECT_EQ(merged.turnServers[0].host, "turn.example");
  EXPECT_EQ(merged.turnServers[0].port, 3479);
  EXPECT_EQ(merged.turnServers[0].username, "bob");
  // The password file of the flags goes to the --turn server that names a user, in place of a
  // password in the flag itself.
  EXPECT_EQ(merged.turnServers[0].password, "flag-secret");
  EXPECT_EQ(merged.turnServers[1].host, "2001:db8::9");
  EXPECT_EQ(merged.turnServers[1].port, 3478);
  EXPECT_TRUE(merged.turnServers[1].username.empty());
  EXPECT_EQ(merged.stunServers, (std::vector<std::string>{"stun.example:3478", "192.0.2.1:19302"}));
  EXPECT_EQ(merged.dhtBootstrap, std::vector<std::string>{"dht.example:6882"});
  EXPECT_EQ(merged.dhtPort, 0);
  EXPECT_FALSE(merged.relay);
  EXPECT_FALSE(merged.globalDiscovery);
  EXPECT_TRUE(merged.portMapping);

  // A --turn user's password comes from the environment without a file.
  NetworkOverrides fromEnvironment;
  fromEnvironment.turn = {"carol@turn.example"};
  // Without turnPasswordFile the password for carol is looked up under this fixed name. The file's
  // own server still uses the variable named by its passwordEnv.
  variables_["VESK_TURN_PASSWORD"] = "env-secret";
  EXPECT_EQ(file.overriddenBy(fromEnvironment, environment()).turnServers.at(0).password,
            "env-secret");

  struct Case {
    NetworkOverrides flags;
    std::string message;
  };
  // The cases start out with no flag set and each then sets one, so the message can only be about
  // that flag.
  std::vector<Case> cases(5);
  cases[0].flags.turn = {"dave@turn.example"};
  cases[0].message =
      "--turn dave@turn.example: the environment variable VESK_TURN_PASSWORD is "
      "not set";
  cases[1].flags.turn = {"@turn.example"};
  cases[1].message = "--turn @turn.example: the user before \"@\" is empty";
  cases[2].flags.turn = {"turn.example:http"};
  cases[2].message = "--turn turn.example:http: the port must be a number from 1 to 65535";
  // The file does list a TURN server, but it has its own password source. The flag applies to
  // --turn servers alone, so giving it without one is an error.
  cases[3].flags.turnPasswordFile = secret;
  cases[3].message = "--turn-password-file: is for the servers of --turn, and none is given";
  cases[4].flags.dhtBootstrap = {"dht.example"};
  cases[4].message = "--dht-bootstrap dht.example: needs \":PORT\"";
  // Has to happen before the loop: with the variable still set, dave's server in case 0 would get
  // "env-secret" and be accepted.
  variables_.erase("VESK_TURN_PASSWORD");
  for (const auto& c : cases) {
    try {
      file.overriddenBy(c.flags, environment());
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ConfigError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// The last step on the way from settings to network: applyTo() writes the configuration into the
// options of the endpoint.
TEST_F(NetworkConfigTest, TheSettingsFillTheEndpointsFields) {
  NetworkConfig config;
  config.turnServers = {peernet::TurnServer{"turn.example", 3478, "ann", "pw"}};
  config.stunServers = {"stun.example:3478"};
  config.dhtBootstrap = {"dht.example:6881"};
  config.dhtPort = 6881;
  config.relay = false;
  config.globalDiscovery = false;
  config.portMapping = true;

  peernet::EndpointOptions options;
  // Set to the opposite of config.portMapping, so the final check proves that applyTo() wrote the
  // field, whatever its default is.
  options.portMapping = false;
  config.applyTo(options);
  // ASSERT stops the test here when the list is empty, before index 0 is used.
  ASSERT_EQ(options.turnServers.size(), 1u);
  EXPECT_EQ(options.turnServers[0].host, "turn.example");
  EXPECT_EQ(options.turnServers[0].password, "pw");
  EXPECT_EQ(options.stunServers, config.stunServers);
  EXPECT_EQ(options.dhtBootstrap, config.dhtBootstrap);
  EXPECT_EQ(options.dhtPort, 6881);
  EXPECT_FALSE(options.relay);
  EXPECT_FALSE(options.globalDiscovery);
  EXPECT_TRUE(options.portMapping);
}

}  // namespace
}  // namespace vesk::host
