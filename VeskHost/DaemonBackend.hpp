#pragma once

#include <VeskKit/AddressReport.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/PathKind.hpp>
#include <VeskKit/Time.hpp>
#include <VeskKit/Transfer.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::host {

// A request the daemon refuses because of what the user asked (an unknown
// contact, a folder, a malformed link): the client shows the message and exits
// with status 1, and nothing was changed.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ContactView {
  std::string nodeId;
  // Unique among the contacts: what a person types to name it.
  std::string name;
  bool online = false;
  // How the control connection reaches the contact; absent while offline.
  std::optional<PathKind> path;
};

struct DaemonStatus {
  std::string nodeId;
  std::string label;
  std::string owner;
  std::string version;
  // The endpoint's interface addresses, as socket address texts.
  std::vector<std::string> addresses;
  // Every address of every kind, with the server each came through.
  std::vector<AddressReport> allAddresses;
  std::filesystem::path stateDirectory;
  std::filesystem::path destinationDirectory;
  std::int64_t contacts = 0;
  std::int64_t online = 0;
  std::int64_t activeTransfers = 0;
  std::int64_t queuedTransfers = 0;
  std::int64_t awaitingAnswer = 0;
};

struct PairingLink {
  std::string url;
  WallTime expiresAt;
};

// Every transfer record as it changes, for one watcher; ends when the watcher
// lets go of it or the daemon stops.
class TransferWatch {
 public:
  virtual ~TransferWatch() = default;
  // The next changed record; absent once the watch has ended.
  virtual asio::awaitable<std::optional<Transfer>> next() = 0;
  // Ends the watch: a waiting next() returns absent.
  virtual void close() = 0;
};

// What the control socket's requests do. The daemon implements it over the
// service; tests implement it over tables of their own. Checks of what the
// user typed are done before these are called, so they fail only for reasons
// of the system (InputError where the system finds the input wrong later,
// e.g. a link that was used already).
class DaemonBackend {
 public:
  virtual ~DaemonBackend() = default;
  virtual asio::awaitable<DaemonStatus> status() = 0;
  // A link that is still valid is shown again; else a fresh one.
  virtual asio::awaitable<PairingLink> link() = 0;
  // Redeems a pairing link; the result is the new contact.
  virtual asio::awaitable<ContactView> pair(std::string link,
                                            std::vector<std::string> addressHints) = 0;
  virtual asio::awaitable<std::vector<ContactView>> contacts() = 0;
  // The one contact a name, label or node-id prefix names.
  virtual asio::awaitable<std::optional<ContactView>> resolve(std::string query) = 0;
  // Sends the file now, or queues it when the contact is offline; returns the
  // transfer's first record (offered, queued or already finished) while the
  // transfer goes on.
  virtual asio::awaitable<Transfer> send(std::filesystem::path file, std::string nodeId) = 0;
  // Every record, newest first.
  virtual asio::awaitable<std::vector<Transfer>> transfers() = 0;
  // Ids of the incoming offers waiting for the user's answer.
  virtual asio::awaitable<std::vector<Uuid>> awaitingAnswer() = 0;
  virtual asio::awaitable<void> respond(Uuid transferId, bool accept) = 0;
  virtual asio::awaitable<void> cancel(Uuid transferId) = 0;
  // Starts following the records; changes from now on are delivered.
  virtual std::unique_ptr<TransferWatch> watch() = 0;
};

}  // namespace vesk::host
