// vesk: the command-line host of the Vesk engine.

#include <VeskHost/Command.hpp>
#include <VeskHost/ContactsCommand.hpp>
#include <VeskHost/ControlClient.hpp>
#include <VeskHost/DaemonCommand.hpp>
#include <VeskHost/IdCommand.hpp>
#include <VeskHost/LinkCommand.hpp>
#include <VeskHost/OpenCommand.hpp>
#include <VeskHost/PairCommand.hpp>
#include <VeskHost/SendCommand.hpp>
#include <VeskHost/StatusCommand.hpp>
#include <VeskHost/TransferActionCommand.hpp>
#include <VeskHost/TransfersCommand.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/VeskError.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

namespace {

// Builds one object per subcommand, with TransferActionCommand made three times, once for each
// action. main() registers them in this order and keeps plain pointers to them, so the returned
// vector must live until the chosen command has run.
std::vector<std::unique_ptr<vesk::host::Command>> allCommands() {
  std::vector<std::unique_ptr<vesk::host::Command>> commands;
  using vesk::host::TransferActionCommand;
  commands.push_back(std::make_unique<vesk::host::IdCommand>());
  commands.push_back(std::make_unique<vesk::host::DaemonCommand>());
  commands.push_back(std::make_unique<vesk::host::LinkCommand>());
  commands.push_back(std::make_unique<vesk::host::PairCommand>());
  commands.push_back(std::make_unique<vesk::host::ContactsCommand>());
  commands.push_back(std::make_unique<vesk::host::SendCommand>());
  commands.push_back(std::make_unique<vesk::host::TransfersCommand>());
  commands.push_back(
      std::make_unique<TransferActionCommand>(TransferActionCommand::Action::accept));
  commands.push_back(
      std::make_unique<TransferActionCommand>(TransferActionCommand::Action::decline));
  commands.push_back(
      std::make_unique<TransferActionCommand>(TransferActionCommand::Action::cancel));
  commands.push_back(std::make_unique<vesk::host::StatusCommand>());
  commands.push_back(std::make_unique<vesk::host::OpenCommand>());
  return commands;
}

// Without a subcommand, `vesk` shows this device's identity.
constexpr std::string_view defaultCommand = "id";

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::host;
  // A client whose reader went away gets EPIPE, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Set before anything is parsed, so the sink is in place when a command runs.
  vesk::Logger::shared().setSink(std::make_shared<vesk::StderrLogSink>());

  CLI::App app{"Vesk sends files between your own devices, peer to peer.", "vesk"};
  HostOptions options;
  app.add_option("--state-dir", options.stateDirectory,
                 "Directory of this device's identity and other state (default: the "
                 "directory shared with the file-manager plug-in, in the user's data "
                 "directory)");
  // At most one subcommand; none at all is allowed and leads to defaultCommand below.
  app.require_subcommand(0, 1);

  auto commands = allCommands();
  std::vector<std::pair<CLI::App*, Command*>> registered;
  for (auto& command : commands) {
    auto* sub = app.add_subcommand(std::string(command->name()), std::string(command->summary()));
    // Options are bound to the command object's own members, which parse() fills in. The objects
    // sit behind unique_ptr, so their addresses stay put.
    command->addOptions(*sub);
    registered.emplace_back(sub, command.get());
  }

  try {
    // Parsing only fills in values; commands run afterwards, so their errors do not mix with usage
    // errors. The help exceptions derive from CLI::ParseError and must be caught before it, or
    // asking for help would be reported as wrong usage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // exit() prints the help text and returns status 0.
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // Wrong usage is bad input like any other: one line, status 1.
    std::fprintf(stderr, "vesk: %s (see vesk --help)\n", error.what());
    return 1;
  }

  try {
    for (auto& [sub, command] : registered) {
      // The command's result becomes the exit status. `options` already holds --state-dir here, if
      // it was given.
      if (sub->parsed()) return command->run(options);
    }
    // No subcommand was parsed, so the default is found by its name().
    for (auto& [sub, command] : registered) {
      if (command->name() == defaultCommand) return command->run(options);
    }
    // Reached only when no registered command bears the default name.
    return 1;
  } catch (const DaemonUnavailable& error) {
    // A status of its own lets scripts tell an unavailable daemon (2) from other failures (1).
    // This handler has to stay ahead of the general one.
    std::fprintf(stderr, "vesk: %s\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vesk: %s\n", vesk::errorText(error).c_str());
    return 1;
  }
}
