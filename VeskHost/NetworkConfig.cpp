/*
 * Builds the daemon's network settings from a JSON file and the command line, and hands them to
 * the endpoint. load() checks the file's permissions and parses it, fromJson() validates each key,
 * overriddenBy() lays the flags over a copy, and applyTo() writes the result into the endpoint
 * options. Both sources share the address and password helpers. Address helpers throw BadAddress
 * with the bare reason, and the caller that knows the key or flag turns it into a ConfigError
 * naming the place.
 */
#include <VeskHost/NetworkConfig.hpp>
#include <asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

namespace vesk::host {

namespace {

using nlohmann::json;

// Why a server address text was refused.
struct BadAddress {
  // Holds the reason alone, because the parsers do not know whether the text came from a file or a
  // flag.
  explicit BadAddress(std::string text) : problem(std::move(text)) {}
  std::string problem;
};

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;

  // Brackets go around a host that holds a colon, so the result can be parsed again: host "::1"
  // with port 5000 gives "[::1]:5000".
  std::string text() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
  }
};

bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Length of the current label so far; zero at a dot means an empty label, as in "a..b".
  std::size_t label = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  // The last label has no dot after it to trigger the check in the loop, so its ending is tested
  // here. This also refuses a trailing dot.
  return previous != '-' && previous != '.';
}

// A port text: a whole number from 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host alone: a name, an IPv4 address, or an IPv6 address with or without
// brackets. Throws the reason as text.
std::string parseHost(std::string_view text) {
  bool bracketed = text.starts_with('[') && text.ends_with(']');
  if (bracketed) text = text.substr(1, text.size() - 2);
  // Brackets or a colon commit the text to being IPv6, so "[example]" is refused rather than tried
  // as a name. The returned host has no brackets; HostPort::text() puts them back.
  if (bracketed || text.find(':') != std::string_view::npos) {
    asio::error_code error;
    asio::ip::make_address_v6(std::string(text), error);
    if (error) throw BadAddress("\"" + std::string(text) + "\" is not an IPv6 address");
  } else if (!isDnsName(text)) {
    throw BadAddress("\"" + std::string(text) + "\" is not a host name or address");
  }
  return std::string(text);
}

// "name:port", "1.2.3.4:port", "[v6]:port"; without ":port" the default, if
// there is one. Throws the reason as text.
HostPort parseHostPort(std::string_view text, std::optional<std::uint16_t> defaultPort) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) throw BadAddress("an IPv6 address lacks its \"]\"");
    // The brackets stay on the host here so that parseHost() insists on an IPv6 address inside
    // them.
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) throw BadAddress("\"]\" must be followed by \":PORT\"");
      port = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, a second colon leaves it open where the address ends: "::1:80" could be an
    // address alone or one with a port.
    if (text.find(':') != colon) throw BadAddress("write an IPv6 address as [ADDRESS]:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The host is checked before the port, so a text with both wrong reports the host.
  HostPort out{parseHost(host), 0};
  // "host:" has a port that is present but empty. It fails in parsePort() and does not fall back
  // to the default.
  if (port) {
    auto parsed = parsePort(*port);
    if (!parsed) throw BadAddress("the port must be a number from 1 to 65535");
    out.port = *parsed;
  } else if (defaultPort) {
    out.port = *defaultPort;
  } else {
    throw BadAddress("needs \":PORT\"");
  }
  return out;
}

// Where a value sits in the file, for messages: "turnServers[1].port".
class Place {
 public:
  Place(std::string origin, std::string key) : origin_(std::move(origin)), key_(std::move(key)) {}
  Place at(std::size_t index) const { return {origin_, key_ + "[" + std::to_string(index) + "]"}; }
  Place field(const std::string& name) const { return {origin_, key_ + "." + name}; }
  std::string name() const { return origin_ + ": " + key_; }
  // Since this never returns, callers can use a value right after its check without an else
  // branch.
  [[noreturn]] void fail(const std::string& problem) const {
    throw ConfigError(origin_ + ": " + key_ + ": " + problem);
  }

 private:
  std::string origin_;
  std::string key_;
};

// `where` is "FILE: " or "FILE: key: ".
void refuseUnknownKeys(const json& object, const std::set<std::string>& known,
                       const std::string& where) {
  // A misspelt key stops the load instead of being silently ignored, which would leave the default
  // in force unnoticed.
  for (const auto& [key, value] : object.items()) {
    if (known.contains(key)) continue;
    std::string list;
    for (const auto& name : known) list += (list.empty() ? "" : ", ") + name;
    throw ConfigError(where + "unknown key \"" + key + "\" (known: " + list + ")");
  }
}

std::string text(const json& value, const Place& place) {
  if (!value.is_string()) place.fail("must be a string");
  return value.get<std::string>();
}

bool flag(const json& value, const Place& place) {
  if (!value.is_boolean()) place.fail("must be true or false");
  return value.get<bool>();
}

std::uint16_t number(const json& value, const Place& place, unsigned lowest) {
  // The JSON parser stores non-negative whole numbers as unsigned, so -1, 1.5 and "80" all fail
  // the type test before the value is read. The range is compared in 64 bits because the narrowing
  // below would turn 65536 into 0.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() < lowest ||
      value.get<std::uint64_t>() > 65535) {
    place.fail("must be a whole number from " + std::to_string(lowest) + " to 65535");
  }
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

// Entries come back in one normal form with an explicit port. Without a default port, an entry
// that lacks one is refused.
std::vector<std::string> addressList(const json& value, const Place& place,
                                     std::optional<std::uint16_t> defaultPort) {
  if (!value.is_array()) place.fail("must be a list of \"HOST:PORT\" strings");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto entry = text(value[i], place.at(i));
    try {
      out.push_back(parseHostPort(entry, defaultPort).text());
    } catch (const BadAddress& bad) {
      // Names the single entry at fault, such as "stunServers[2]", not just the list.
      place.at(i).fail(bad.problem);
    }
  }
  return out;
}

// A password file's first line; it must be the user's alone.
std::string passwordFromFile(const std::filesystem::path& path, const std::string& who) {
  auto file = UserFile::read(path, 4096);
  if (!file) throw ConfigError(who + ": the password file " + path.string() + " does not exist");
  // The permissions are checked before the content is used, and either reading or writing by
  // others is enough to refuse the file.
  if (file->othersMayRead || file->othersMayWrite) {
    throw ConfigError(who + ": the password file " + path.string() +
                      " can be read or written by others (mode " + file->modeText() +
                      "); make it yours alone: chmod 600 " + path.string());
  }
  // Without a newline find() returns npos and the whole text is taken. A carriage return before
  // the newline is dropped too, so "abc\r\n" gives "abc"; other spaces stay part of the password.
  auto password = file->text.substr(0, file->text.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty())
    throw ConfigError(who + ": the password file " + path.string() + " is empty");
  return password;
}

std::string passwordFromEnvironment(const std::string& variable, const std::string& who,
                                    const Environment& environment) {
  auto value = environment(variable);
  // A variable that is set but empty is refused like one that is missing, so a TURN user never
  // ends up with an empty password from here.
  if (!value || value->empty()) {
    throw ConfigError(who + ": the environment variable " + variable + " is not set");
  }
  return *value;
}

// Reads one entry of "turnServers". The host is required, the port keeps the TurnServer default
// when absent, and the credentials are either a user name with exactly one password source or
// nothing at all.
peernet::TurnServer turnServer(const json& value, const Place& place, bool othersMayRead,
                               const Environment& environment) {
  if (!value.is_object()) place.fail("must be an object with \"host\", \"port\", \"username\"");
  refuseUnknownKeys(value, {"host", "port", "username", "password", "passwordFile", "passwordEnv"},
                    place.name() + ": ");
  peernet::TurnServer server;
  auto host = value.find("host");
  if (host == value.end()) place.fail("needs \"host\"");
  try {
    server.host = parseHost(text(*host, place.field("host")));
  } catch (const BadAddress& bad) {
    place.field("host").fail(bad.problem + " (the port goes in \"port\")");
  }
  if (auto port = value.find("port"); port != value.end()) {
    server.port = number(*port, place.field("port"), 1);
  }

  int sources = 0;
  // contains() adds 0 or 1, so the sum is the number of password sources given.
  for (const char* key : {"password", "passwordFile", "passwordEnv"})
    sources += value.contains(key);
  bool hasUser = value.contains("username");
  if (hasUser) server.username = text(value["username"], place.field("username"));
  if (hasUser && server.username.empty()) place.field("username").fail("must not be empty");
  if (sources > 1) {
    place.fail("give only one of \"password\", \"passwordFile\", \"passwordEnv\"");
  }
  if (hasUser && sources == 0) {
    place.fail("needs \"passwordFile\", \"passwordEnv\" or \"password\" with \"username\"");
  }
  // Past this point there is either a user with one source or neither, so at most one of the three
  // blocks below runs and none overwrites another's password.
  if (!hasUser && sources == 1) place.fail("a password needs \"username\"");

  const std::string who = place.name();
  if (auto password = value.find("password"); password != value.end()) {
    // Only a password written into this file depends on the file's own read permission. The other
    // two sources may be named in a file that others can read, as it then holds no secret; a
    // password file gets its own check.
    if (othersMayRead) {
      place.field("password")
          .fail(
              "this file can be read by others, so it must not hold a password: keep the password "
              "in \"passwordFile\" or \"passwordEnv\", or make the file yours alone (chmod 600)");
    }
    server.password = text(*password, place.field("password"));
    if (server.password.empty()) place.field("password").fail("must not be empty");
  }
  if (auto file = value.find("passwordFile"); file != value.end()) {
    auto path = text(*file, place.field("passwordFile"));
    if (path.empty()) place.field("passwordFile").fail("must not be empty");
    server.password = passwordFromFile(path, who);
  }
  if (auto variable = value.find("passwordEnv"); variable != value.end()) {
    auto name = text(*variable, place.field("passwordEnv"));
    if (name.empty()) place.field("passwordEnv").fail("must not be empty");
    server.password = passwordFromEnvironment(name, who, environment);
  }
  return server;
}

// Compares the four fields that this code fills in.
bool sameServer(const peernet::TurnServer& a, const peernet::TurnServer& b) {
  return a.host == b.host && a.port == b.port && a.username == b.username &&
         a.password == b.password;
}

}  // namespace

Environment processEnvironment() {
  // Keeps an unset variable (absent) apart from one set to nothing (empty string), and copies the
  // value out of the environment.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

NetworkConfig NetworkConfig::fromJson(const json& document, const std::string& origin,
                                      bool othersMayRead, const Environment& environment) {
  if (!document.is_object()) throw ConfigError(origin + ": must hold one JSON object");
  // Unknown keys are refused before anything is read, so the chain below needs no final else.
  refuseUnknownKeys(document,
                    {"turnServers", "stunServers", "dhtBootstrap", "dhtPort", "relay",
                     "globalDiscovery", "portMapping"},
                    origin + ": ");
  NetworkConfig config;
  // Only keys that are present are visited; the others keep the defaults of a fresh NetworkConfig.
  for (const auto& [key, value] : document.items()) {
    Place place(origin, key);
    if (key == "turnServers") {
      if (!value.is_array()) place.fail("must be a list of objects");
      for (std::size_t i = 0; i < value.size(); ++i) {
        config.turnServers.push_back(turnServer(value[i], place.at(i), othersMayRead, environment));
      }
    } else if (key == "stunServers") {
      config.stunServers = addressList(value, place, standardStunPort);
    } else if (key == "dhtBootstrap") {
      config.dhtBootstrap = addressList(value, place, std::nullopt);
    } else if (key == "dhtPort") {
      // Zero is allowed here, unlike a server's port: describe() shows it as "any".
      config.dhtPort = number(value, place, 0);
    } else if (key == "relay") {
      config.relay = flag(value, place);
    } else if (key == "globalDiscovery") {
      config.globalDiscovery = flag(value, place);
    } else if (key == "portMapping") {
      config.portMapping = flag(value, place);
    }
  }
  return config;
}

NetworkConfig NetworkConfig::load(const std::filesystem::path& path, bool required,
                                  const Environment& environment) {
  auto file = UserFile::read(path);
  // A missing file counts as an empty configuration unless the caller requires it.
  if (!file) {
    if (required) throw ConfigError(path.string() + ": no such file");
    return {};
  }
  // Writing by others is refused outright, before parsing. Reading by others is only passed on to
  // fromJson(), where it matters for passwords held in the file.
  if (file->othersMayWrite) {
    throw ConfigError(path.string() + ": can be written by others (mode " + file->modeText() +
                      "), who could choose the servers the daemon talks to: chmod go-w " +
                      path.string());
  }
  json document;
  try {
    document = json::parse(file->text);
  } catch (const json::parse_error& error) {
    throw ConfigError(path.string() + ": not valid JSON: " + error.what());
  }
  return fromJson(document, path.string(), file->othersMayRead, environment);
}

// Returns a changed copy and leaves this object alone. A list flag replaces the file's whole list
// and is never appended to it; a flag that was not given leaves the file's value.
NetworkConfig NetworkConfig::overriddenBy(const NetworkOverrides& flags,
                                          const Environment& environment) const {
  NetworkConfig out = *this;
  if (!flags.turn.empty()) {
    out.turnServers.clear();
    for (const auto& given : flags.turn) {
      const std::string who = "--turn " + given;
      peernet::TurnServer server;
      // The last "@" separates user and host, so a user name may itself contain one: "a@b@relay"
      // gives user "a@b" and host "relay".
      auto at = given.rfind('@');
      std::string address = at == std::string::npos ? given : given.substr(at + 1);
      if (at != std::string::npos) {
        server.username = given.substr(0, at);
        if (server.username.empty()) throw ConfigError(who + ": the user before \"@\" is empty");
      }
      try {
        auto parsed = parseHostPort(address, standardStunPort);
        server.host = parsed.host;
        server.port = parsed.port;
      } catch (const BadAddress& bad) {
        throw ConfigError(who + ": " + bad.problem);
      }
      // Only entries with a user need a password, and they all share one source: the password file
      // when given, else the environment variable. Entries without a user never touch either.
      if (!server.username.empty()) {
        server.password =
            flags.turnPasswordFile
                ? passwordFromFile(*flags.turnPasswordFile, who)
                : passwordFromEnvironment(std::string(turnPasswordVariable), who, environment);
      }
      out.turnServers.push_back(std::move(server));
    }
  } else if (flags.turnPasswordFile) {
    // The file's own servers bring their own passwords, so the flag would have no effect without
    // --turn; it is refused instead of ignored.
    throw ConfigError("--turn-password-file: is for the servers of --turn, and none is given");
  }
  // Normalises entries as addressList() does for the file, but the error names the flag and the
  // text as typed.
  auto list = [](const std::vector<std::string>& given, const char* flag,
                 std::optional<std::uint16_t> defaultPort) {
    std::vector<std::string> out;
    for (const auto& entry : given) {
      try {
        out.push_back(parseHostPort(entry, defaultPort).text());
      } catch (const BadAddress& bad) {
        throw ConfigError(std::string(flag) + " " + entry + ": " + bad.problem);
      }
    }
    return out;
  };
  if (!flags.stun.empty()) out.stunServers = list(flags.stun, "--stun", standardStunPort);
  if (!flags.dhtBootstrap.empty()) {
    out.dhtBootstrap = list(flags.dhtBootstrap, "--dht-bootstrap", std::nullopt);
  }
  // Tests whether the option was given, not its value, so an explicit 0 still replaces a port set
  // in the file. The switches below work the same way, so an explicit false counts.
  if (flags.dhtPort) out.dhtPort = *flags.dhtPort;
  if (flags.relay) out.relay = *flags.relay;
  if (flags.globalDiscovery) out.globalDiscovery = *flags.globalDiscovery;
  if (flags.portMapping) out.portMapping = *flags.portMapping;
  return out;
}

// Assigns all seven settings, so empty lists and switches that are off also replace what the
// options held; their other fields are left alone.
void NetworkConfig::applyTo(peernet::EndpointOptions& options) const {
  options.turnServers = turnServers;
  options.stunServers = stunServers;
  options.dhtBootstrap = dhtBootstrap;
  options.dhtPort = dhtPort;
  options.relay = relay;
  options.globalDiscovery = globalDiscovery;
  options.portMapping = portMapping;
}

// One line for people to read. With nothing listed, no port chosen and all switches on it reads
// "TURN none; STUN none; DHT bootstrap none, port any; port mapping on".
std::string NetworkConfig::describe() const {
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out.empty() ? std::string("none") : out;
  };
  std::vector<std::string> turn;
  for (const auto& server : turnServers) {
    // User names are shown but passwords are left out, so keep them out when adding to this text.
    turn.push_back((server.username.empty() ? "" : server.username + "@") +
                   HostPort{server.host, server.port}.text());
  }
  return "TURN " + joined(turn) + (relay ? "" : " (relay off)") + "; STUN " + joined(stunServers) +
         "; DHT bootstrap " + joined(dhtBootstrap) + ", port " +
         (dhtPort ? std::to_string(dhtPort) : std::string("any")) +
         (globalDiscovery ? "" : " (global discovery off)") + "; port mapping " +
         (portMapping ? "on" : "off");
}

bool NetworkConfig::operator==(const NetworkConfig& other) const {
  // The sizes must match before the loop, which indexes both lists together. Order counts: the
  // same servers listed differently compare as unequal.
  if (turnServers.size() != other.turnServers.size()) return false;
  for (std::size_t i = 0; i < turnServers.size(); ++i) {
    if (!sameServer(turnServers[i], other.turnServers[i])) return false;
  }
  return stunServers == other.stunServers && dhtBootstrap == other.dhtBootstrap &&
         dhtPort == other.dhtPort && relay == other.relay &&
         globalDiscovery == other.globalDiscovery && portMapping == other.portMapping;
}

}  // namespace vesk::host
