#pragma once

#include <VeskHost/ClientCommand.hpp>

namespace vesk::host {

// `vesk link`: the daemon's pairing link, its QR code and its expiry. A link
// that is still valid is shown again.
class LinkCommand final : public ClientCommand {
 public:
  std::string_view name() const override { return "link"; }
  std::string_view summary() const override {
    return "Show a pairing link (and its QR code) for another device to redeem";
  }
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  bool noQr_ = false;
  bool json_ = false;
};

}  // namespace vesk::host
