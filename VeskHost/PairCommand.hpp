#pragma once

#include <VeskHost/ClientCommand.hpp>
#include <string>
#include <vector>

namespace vesk::host {

// `vesk pair LINK [--addr HOST:PORT]...`: redeems another device's pairing
// link; both devices then keep each other as contacts.
class PairCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "pair"; }
  std::string_view summary() const override {
    return "Pair with the device that shows a pairing link";
  }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  std::string link_;
  std::vector<std::string> addresses_;
  bool json_ = false;
};

}  // namespace vesk::host
