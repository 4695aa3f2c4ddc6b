#pragma once

#include <VeskHost/Command.hpp>
#include <VeskHost/NetworkConfig.hpp>
#include <optional>
#include <string>

namespace vesk::host {

// `vesk daemon`: runs this device's node in the foreground until SIGINT or
// SIGTERM, serving the other commands over the control socket. Logs to the
// journal when systemd runs it, else to stderr.
class DaemonCommand final : public Command {
 public:
  std::string_view name() const override { return "daemon"; }
  std::string_view summary() const override {
    return "Run this device's node in the foreground (the other commands talk to it)";
  }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  // The configuration file's settings with the flags' in their place.
  NetworkConfig networkSettings(const std::filesystem::path& stateDirectory);

  std::optional<std::string> destination_;
  std::optional<std::string> label_;
  std::optional<std::string> owner_;
  std::optional<std::string> bind_;
  std::optional<std::string> config_;
  NetworkOverrides network_;
  std::optional<std::string> turnPasswordFile_;
  bool relay_ = true;
  bool globalDiscovery_ = true;
  bool portMapping_ = true;
  CLI::Option* relayFlag_ = nullptr;
  CLI::Option* globalDiscoveryFlag_ = nullptr;
  CLI::Option* portMappingFlag_ = nullptr;
};

}  // namespace vesk::host
