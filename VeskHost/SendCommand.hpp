#pragma once

#include <VeskHost/ClientCommand.hpp>
#include <string>
#include <vector>

namespace vesk::host {

// `vesk send CONTACT PATH... [--wait]`: sends files to a contact, named by its
// name or a prefix of its node id; to an offline contact they are queued and
// go when it comes online. With --wait, follows them to their end and exits 0
// only if every one arrived.
class SendCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "send"; }
  std::string_view summary() const override { return "Send files to a contact"; }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  std::string contact_;
  std::vector<std::string> paths_;
  bool wait_ = false;
  bool json_ = false;
};

}  // namespace vesk::host
