#pragma once

#include <VeskHost/ClientCommand.hpp>

namespace vesk::host {

// `vesk contacts`: the paired devices, whether each is online and how it is
// reached.
class ContactsCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "contacts"; }
  std::string_view summary() const override { return "List the paired devices"; }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  bool json_ = false;
};

}  // namespace vesk::host
