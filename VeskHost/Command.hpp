#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::host {

// Options every command shares.
struct HostOptions {
  std::optional<std::filesystem::path> stateDirectory;  // --state-dir

  // The given state directory, else the default one.
  std::filesystem::path resolvedStateDirectory() const;
};

// One subcommand of `vesk`. To add a command, implement this and list it in
// main.cpp. The objects live for the whole run, so options may bind to their
// members.
class Command {
 public:
  virtual ~Command() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view summary() const = 0;
  virtual void addOptions(CLI::App& command) = 0;
  // The process's exit status.
  virtual int run(const HostOptions& options) = 0;
};

}  // namespace vesk::host
