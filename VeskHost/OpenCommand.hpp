#pragma once

#include <VeskHost/ClientCommand.hpp>
#include <string>

namespace vesk::host {

// `vesk open URL`: what the desktop runs for a vesk://send?req=ID link that
// the file-manager plug-in opened. Reads that send request from the shared
// container, sends (or queues) each of its files through the daemon, and
// removes the request.
class OpenCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "open"; }
  std::string_view summary() const override {
    return "Hand over a vesk://send?req= link of the file-manager plug-in to the daemon";
  }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  std::string url_;
  bool wait_ = false;
};

}  // namespace vesk::host
