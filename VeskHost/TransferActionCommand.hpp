#pragma once

#include <VeskHost/ClientCommand.hpp>
#include <string>

namespace vesk::host {

// `vesk accept ID`, `vesk decline ID`, `vesk cancel ID`: one action on one
// transfer, named by its id or the id's first characters.
class TransferActionCommand final : public ClientCommand {
 public:
  enum class Action { accept, decline, cancel };
  explicit TransferActionCommand(Action action) : action_(action) {}

  std::string_view name() const override;
  std::string_view summary() const override;
  void addOptions(CLI::App& command) override;
  int run(const HostOptions& options) override;

 private:
  Action action_;
  std::string id_;
};

}  // namespace vesk::host
