#pragma once

#include <VeskKit/Clock.hpp>
#include <VeskKit/Contact.hpp>
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/DurableFile.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The contacts of this device and who of them is online, kept in memory and
// in the contacts file, which is rewritten whole and atomically after every
// change (the Finder plug-in reads it at any moment).
//
// Changes that fail to persist stay applied in memory; the next successful
// change writes them. A contact or node id that can never be written (a
// string that is not valid UTF-8) is refused before anything changes. Failures are raised
// unchanged: filesystem_error or system_error from the file manager, nlohmann::json::exception from
// coding.
class ContactStore : public SerializedComponent {
 public:
  // Starts with the empty file; touches no disk. `clock` gives the times of
  // changes (the system clock when null). The file is written on the
  // blocking pool of `pools`, normally the runtime's (a small one of the
  // store's own when null), so that no change waits for the disk on the
  // strand.
  ContactStore(asio::any_io_executor executor, std::filesystem::path fileURL,
               std::shared_ptr<FileManager> fileManager, std::shared_ptr<const Clock> clock = {},
               std::shared_ptr<TransferPools> pools = {});

  // Replaces the in-memory state by the file on disk; a missing file gives
  // the empty state and writes nothing. On a read or decoding error the
  // in-memory state stays as it was.
  asio::awaitable<void> load();

  // All contacts, in stored order.
  asio::awaitable<std::vector<Contact>> contacts();
  // The first contact whose node id is exactly `nodeId`.
  asio::awaitable<std::optional<Contact>> contact(std::string nodeId);
  asio::awaitable<bool> isPaired(std::string nodeId);
  // The one contact whose display name, else label (both without regard to
  // case), else node-id prefix (exactly as typed) matches `query`; absent
  // when no pass finds exactly one.
  asio::awaitable<std::optional<Contact>> resolve(std::string query);

  // Replaces the contact with the same node id in place, or appends it.
  asio::awaitable<void> upsert(Contact contact);
  // Removes the contact and its online mark; rewrites the file even when
  // nothing matched.
  asio::awaitable<void> remove(std::string nodeId);
  // Marks the node online (appended to the online list) or offline; does
  // nothing at all when that changes nothing. The node id need not be a
  // contact's.
  asio::awaitable<void> setOnline(bool online, std::string nodeId);
  asio::awaitable<bool> isOnline(std::string nodeId);

  const std::filesystem::path& fileURL() const { return fileURL_; }

 private:
  WallTime now() const;
  // Stamps the change and writes the whole in-memory file.
  asio::awaitable<void> touchAndPersist();

  const std::filesystem::path fileURL_;
  const std::shared_ptr<FileManager> fileManager_;
  const std::shared_ptr<const Clock> clock_;
  DurableFile disk_;
  // Touched only on the strand.
  ContactsFile file_;
};

}  // namespace vesk
