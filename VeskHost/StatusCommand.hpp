#pragma once

#include <VeskHost/ClientCommand.hpp>

namespace vesk::host {

// `vesk status`: this device's node id, addresses and version, and how many
// contacts and transfers the daemon has.
class StatusCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "status"; }
  std::string_view summary() const override { return "Show what the running daemon is doing"; }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  bool json_ = false;
};

}  // namespace vesk::host
