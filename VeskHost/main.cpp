// vesk: the command-line host of the Vesk engine.

#include <VeskHost/Command.hpp>
#include <VeskHost/IdCommand.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/VeskError.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace {

std::vector<std::unique_ptr<vesk::host::Command>> allCommands() {
  std::vector<std::unique_ptr<vesk::host::Command>> commands;
  commands.push_back(std::make_unique<vesk::host::IdCommand>());
  return commands;
}

// Without a subcommand, `vesk` shows this device's identity.
constexpr std::string_view defaultCommand = "id";

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::host;
  vesk::Logger::shared().setSink(std::make_shared<vesk::StderrLogSink>());

  CLI::App app{"Vesk sends files between your own devices, peer to peer.", "vesk"};
  HostOptions options;
  app.add_option("--state-dir", options.stateDirectory,
                 "Directory of this device's identity and other state (default: the "
                 "directory shared with the file-manager plug-in, in the user's data "
                 "directory)");
  app.require_subcommand(0, 1);

  auto commands = allCommands();
  std::vector<std::pair<CLI::App*, Command*>> registered;
  for (auto& command : commands) {
    auto* sub = app.add_subcommand(std::string(command->name()), std::string(command->summary()));
    command->addOptions(*sub);
    registered.emplace_back(sub, command.get());
  }

  CLI11_PARSE(app, argc, argv);

  try {
    for (auto& [sub, command] : registered) {
      if (sub->parsed()) return command->run(options);
    }
    for (auto& [sub, command] : registered) {
      if (command->name() == defaultCommand) return command->run(options);
    }
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vesk: %s\n", vesk::errorText(error).c_str());
    return 1;
  }
}
