#pragma once

// The record a host sets the framework up with.
//   VeskConfiguration::app(label, owner)      the standard configuration
//   VeskConfiguration(stateDirectory, destinationDirectory?, label?, owner?,
//                     policy, makeTransport, liveness)
//   .contactsFile(), .sendQueueFile()         computed from stateDirectory
//   VeskConfiguration::defaultDestination()   XDG download directory + "Vesk"
//   VeskConfiguration::accountGivenName()     the user's given name

#include <VeskKit/ControlPlaneLiveness.hpp>
#include <VeskKit/ReceivePolicy.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class IrohNode;
class TransferTransport;

// Where the framework keeps its state and puts received files, how this
// device introduces itself, and how its parts are made. A plain value: it
// creates no directory and touches no file, it only computes locations.
struct VeskConfiguration {
  // Makes the data plane over the node; called once, after the node exists.
  // Must be safe to share between threads.
  using TransportFactory =
      std::function<std::shared_ptr<TransferTransport>(std::shared_ptr<IrohNode> node)>;

  // Identity key (with the file store), contacts and send-queue files.
  std::filesystem::path stateDirectory;
  // Where received files go.
  std::filesystem::path destinationDirectory;
  // This device's name, sent to peers.
  std::string label;
  // The given name of the device's owner, sent beside the label.
  std::string owner;
  ReceivePolicy policy;
  TransportFactory makeTransport;
  ControlPlaneLiveness liveness;

  // Only absent values are filled in: the destination with
  // defaultDestination(), the label with computerName(), the owner with
  // accountGivenName(). An empty string stays empty. Never fails.
  VeskConfiguration(std::filesystem::path stateDirectory,
                    std::optional<std::filesystem::path> destinationDirectory,
                    std::optional<std::string> label, std::optional<std::string> owner,
                    ReceivePolicy policy, TransportFactory makeTransport,
                    ControlPlaneLiveness liveness);

  // What an application uses: the shared container's root as state
  // directory, defaultDestination(), the label or computerName(), the owner or
  // accountGivenName(), ReceivePolicy::standard(), the stream transport with
  // the default file-name sanitizer, ControlPlaneLiveness::standard.
  static VeskConfiguration app(std::optional<std::string> label = std::nullopt,
                               std::optional<std::string> owner = std::nullopt);

  // stateDirectory + "contacts.json" / "send-queue.json", on every read.
  std::filesystem::path contactsFile() const { return stateDirectory / "contacts.json"; }
  std::filesystem::path sendQueueFile() const { return stateDirectory / "send-queue.json"; }

  // "Vesk" inside the user's download directory: XDG_DOWNLOAD_DIR of the
  // user's user-dirs.dirs, else $HOME/Downloads.
  static std::filesystem::path defaultDestination();

  // The given name of the account running the process, from the full name
  // of its password entry (GECOS): givenName() of it.
  static std::string accountGivenName();
  // No person-name parser exists here, so the space rule decides: the first
  // word of `fullName` split at U+0020, or `fullName` unchanged when it has
  // no word (which may be empty).
  static std::string givenName(std::string_view fullName);

  // The computer's user-visible name (PRETTY_HOSTNAME of `machineInfo`),
  // else its host name.
  static std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");
};

}  // namespace vesk
