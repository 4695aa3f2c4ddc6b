#pragma once

#include <VeskHost/ClientCommand.hpp>

namespace vesk::host {

// `vesk transfers [--watch]`: every transfer of this daemon's run, newest
// first, with progress, speed and time remaining; offers that wait for an
// answer say so. With --watch, follows changes until interrupted.
class TransfersCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "transfers"; }
  std::string_view summary() const override {
    return "List transfers, and the offers waiting for an answer";
  }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  bool watch_ = false;
  bool json_ = false;
};

}  // namespace vesk::host
