/*
 * Implements three subcommands with one class: the action given at construction selects the name,
 * the help text and the word printed afterwards. run() sends that name and the id as typed to the
 * daemon, then reports the transfer described in the reply.
 */
#include <VeskHost/TransferActionCommand.hpp>
#include <iostream>

namespace vesk::host {

std::string_view TransferActionCommand::name() const {
  switch (action_) {
    case Action::accept:
      return "accept";
    case Action::decline:
      return "decline";
    case Action::cancel:
      break;
  }
  return "cancel";
}

std::string_view TransferActionCommand::summary() const {
  switch (action_) {
    case Action::accept:
      return "Accept an incoming offer that waits for an answer";
    case Action::decline:
      return "Decline an incoming offer that waits for an answer";
    case Action::cancel:
      break;
  }
  return "Stop a transfer, in either direction, or drop a queued send";
}

void TransferActionCommand::addOptions(CLI::App& command) {
  command.add_option("id", id_, "The transfer's id, or its first characters (see vesk transfers)")
      ->required();
}

int TransferActionCommand::run(const HostOptions& options) {
  // The subcommand's name doubles as the request's `op`, so renaming one changes the other.
  nlohmann::json request = {{"op", std::string(name())}, {"id", id_}};
  auto record = TransferLine::fromJson(client(options).request(request));
  // Indexed by the enum's value, so the order must match Action: decline is 1 and picks
  // "declined".
  static constexpr const char* done[] = {"accepted", "declined", "cancelled"};
  std::cout << done[static_cast<int>(action_)] << " " << record.fileName << " (" << record.id << ")"
            << std::endl;
  return 0;
}

}  // namespace vesk::host
