#pragma once

#include <VeskHost/Command.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {

// `vesk id`: loads or creates this device's node identity in the state
// directory, then prints the node id and a fresh pairing link, with the link
// as a QR code for a phone or another device's camera.
class IdCommand final : public Command {
 public:
  std::string_view name() const override { return "id"; }
  std::string_view summary() const override {
    return "Show this device's node id and a fresh pairing link";
  }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  bool noQr_ = false;
  std::optional<std::string> owner_;
};

}  // namespace vesk::host
