#pragma once

// How the daemon reaches beyond the local network: its configuration file
// (`daemon.json` in the state directory, or `vesk daemon --config FILE`) and
// the `vesk daemon` flags that override it. Nothing reaches any server the
// user did not name.
//
//   {
//     "turnServers": [{"host": "turn.example.net", "port": 3478,
//                      "username": "ann", "passwordFile": "/home/ann/.vesk-turn"}],
//     "stunServers": ["stun.example.net:3478"],
//     "dhtBootstrap": ["dht.example.net:6881"],
//     "dhtPort": 6881,
//     "relay": true, "globalDiscovery": true, "portMapping": true
//   }
//
// A TURN server's password comes from exactly one of "password" (only in a
// file that no one else may read), "passwordFile" (a file of the user's that
// no one else may read; its first line) or "passwordEnv" (the name of an
// environment variable). Unknown keys are refused, so that a misspelt switch
// is not silently ignored.

#include <PeerNet/Endpoint.hpp>
#include <VeskHost/UserFile.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {

// Reads an environment variable; absent when unset. ::getenv by default.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment processEnvironment();

// What the `vesk daemon` flags say; each given one replaces the file's value
// (a list flag given at least once replaces the whole list).
struct NetworkOverrides {
  std::vector<std::string> turn;  // "[USER@]HOST[:PORT]"
  // The password of the --turn servers with a user; else VESK_TURN_PASSWORD.
  std::optional<std::filesystem::path> turnPasswordFile;
  std::vector<std::string> stun;          // "HOST[:PORT]"
  std::vector<std::string> dhtBootstrap;  // "HOST:PORT"
  std::optional<std::uint16_t> dhtPort;
  std::optional<bool> relay;
  std::optional<bool> globalDiscovery;
  std::optional<bool> portMapping;
};

struct NetworkConfig {
  static constexpr std::string_view fileName = "daemon.json";
  // Where a --turn server's password is read when no file is named.
  static constexpr std::string_view turnPasswordVariable = "VESK_TURN_PASSWORD";
  // TURN and STUN servers listen here unless told otherwise.
  static constexpr std::uint16_t standardStunPort = 3478;

  std::vector<peernet::TurnServer> turnServers;
  std::vector<std::string> stunServers;   // "host:port", "[ipv6]:port"
  std::vector<std::string> dhtBootstrap;  // "host:port", "[ipv6]:port"
  std::uint16_t dhtPort = 0;              // 0: any
  bool relay = true;
  bool globalDiscovery = true;
  bool portMapping = true;

  // The document of a configuration file. `origin` names the file in
  // messages; `othersMayRead` says whether someone else may read it, which
  // forbids "password" in it. Throws ConfigError naming the key.
  static NetworkConfig fromJson(const nlohmann::json& document, const std::string& origin,
                                bool othersMayRead, const Environment& environment);
  // Reads and parses `path`. A file that does not exist gives the defaults,
  // unless `required`. A file that others may write is refused, since
  // whoever can write it chooses the servers the daemon talks to.
  static NetworkConfig load(const std::filesystem::path& path, bool required,
                            const Environment& environment);

  // This configuration with the flags' values in place of its own.
  NetworkConfig overriddenBy(const NetworkOverrides& flags, const Environment& environment) const;

  // Fills the endpoint's fields for servers, switches and the DHT port.
  void applyTo(peernet::EndpointOptions& options) const;

  // One line for the log; never a password.
  std::string describe() const;

  bool operator==(const NetworkConfig&) const;
};

}  // namespace vesk::host
