/*
 * Keeps the contacts and online marks in memory and answers queries from there, without reading
 * the disk; stored contacts appear only after load(). Operations run through serialized(). A
 * change edits file_ first and then calls touchAndPersist(), which stamps and writes the whole
 * file, so the awaiting caller learns of a failed write after memory has already changed.
 */
#include <VeskKit/ContactNames.hpp>
#include <VeskKit/ContactStore.hpp>
#include <algorithm>

namespace vesk {

namespace {

// The contact matched by exactly one entry of `contacts`, if any.
template <class Match>
std::optional<Contact> onlyMatch(const std::vector<Contact>& contacts, Match match) {
  // Points into `contacts` and is copied only once the whole list has shown no second match. A
  // second match gives nothing, rather than the first one found.
  const Contact* found = nullptr;
  for (const auto& contact : contacts) {
    if (!match(contact)) continue;
    if (found) return std::nullopt;
    found = &contact;
  }
  return found ? std::optional<Contact>(*found) : std::nullopt;
}

}  // namespace

// Relies on members being initialized in declaration order. disk_ is built from the members
// fileURL_ and fileManager_ because the parameters have been moved from by then, and file_ calls
// now(), which reads clock_.
ContactStore::ContactStore(asio::any_io_executor executor, std::filesystem::path fileURL,
                           std::shared_ptr<FileManager> fileManager,
                           std::shared_ptr<const Clock> clock, std::shared_ptr<TransferPools> pools)
    : SerializedComponent(executor),
      fileURL_(std::move(fileURL)),
      fileManager_(std::move(fileManager)),
      clock_(std::move(clock)),
      disk_(fileURL_, fileManager_, std::move(pools)),
      file_(ContactsFile::empty(now())) {}

WallTime ContactStore::now() const {
  return clock_ ? clock_->wallNow() : std::chrono::system_clock::now();
}

asio::awaitable<void> ContactStore::touchAndPersist() {
  // Must come before the encoding, or the file would carry the time of the previous change.
  file_.updatedAt = now();
  // Encoded now, so that writes land in the order of the changes; other
  // operations may run while it is written.
  auto writing = disk_.write(file_.encoded());
  co_await std::move(writing);
}

asio::awaitable<void> ContactStore::load() {
  return serialized([this]() -> asio::awaitable<void> {
    auto bytes = readFileIfPresent(*fileManager_, fileURL_);
    if (!bytes) {
      file_ = ContactsFile::empty(now());
      co_return;
    }
    // Decoded in full before anything is replaced.
    auto loaded = ContactsFile::decode(*bytes);
    file_ = std::move(loaded);
    co_return;
  });
}

asio::awaitable<std::vector<Contact>> ContactStore::contacts() {
  return serialized(
      [this]() -> asio::awaitable<std::vector<Contact>> { co_return file_.contacts; });
}

asio::awaitable<std::optional<Contact>> ContactStore::contact(std::string nodeId) {
  // The enclosing function is not a coroutine and may return before this body runs, so the lambda
  // holds its own copy of the id; a reference to the parameter could dangle.
  return serialized([this, nodeId]() -> asio::awaitable<std::optional<Contact>> {
    auto it = std::find_if(file_.contacts.begin(), file_.contacts.end(),
                           [&](const Contact& c) { return c.nodeId() == nodeId; });
    co_return it == file_.contacts.end() ? std::nullopt : std::optional<Contact>(*it);
  });
}

asio::awaitable<bool> ContactStore::isPaired(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<bool> {
    co_return std::any_of(file_.contacts.begin(), file_.contacts.end(),
                          [&](const Contact& c) { return c.nodeId() == nodeId; });
  });
}

asio::awaitable<std::optional<Contact>> ContactStore::resolve(std::string query) {
  return serialized([this, query]() -> asio::awaitable<std::optional<Contact>> {
    const auto& all = file_.contacts;
    // Built from the same list that is searched below, so names.at() finds an entry for each
    // contact.
    auto names = ContactNames::names(all);
    auto lowerQuery = ContactNames::lowercased(query);
    if (auto found = onlyMatch(all, [&](const Contact& c) {
          return ContactNames::lowercased(names.at(c.nodeId())) == lowerQuery;
        })) {
      co_return found;
    }
    // A pass with several matches falls through just like one with none. With owners "Ana" and
    // "Ben" who both label a device "Mac", the query "mac" matches no display name and two labels,
    // and is then tried as a node-id prefix.
    if (auto found = onlyMatch(all, [&](const Contact& c) {
          return ContactNames::lowercased(c.label()) == lowerQuery;
        })) {
      co_return found;
    }
    // Uses the query as typed, not lowerQuery. An empty query that gets this far is a prefix of
    // every id, so it finds a contact only when exactly one is stored.
    co_return onlyMatch(all, [&](const Contact& c) { return c.nodeId().starts_with(query); });
  });
}

asio::awaitable<void> ContactStore::upsert(Contact contact) {
  return serialized([this, contact]() -> asio::awaitable<void> {
    storedJson::requireEncodable(contact.toJson());
    auto it = std::find_if(file_.contacts.begin(), file_.contacts.end(),
                           [&](const Contact& c) { return c.nodeId() == contact.nodeId(); });
    if (it != file_.contacts.end()) {
      *it = contact;
    } else {
      file_.contacts.push_back(contact);
    }
    auto persisting = touchAndPersist();
    co_await std::move(persisting);
  });
}

asio::awaitable<void> ContactStore::remove(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<void> {
    std::erase_if(file_.contacts, [&](const Contact& c) { return c.nodeId() == nodeId; });
    // The online list is separate from the contacts; without this the removed peer would still be
    // written as online.
    std::erase(file_.onlineNodeIds, nodeId);
    auto persisting = touchAndPersist();
    co_await std::move(persisting);
  });
}

asio::awaitable<void> ContactStore::setOnline(bool online, std::string nodeId) {
  return serialized([this, online, nodeId]() -> asio::awaitable<void> {
    auto& ids = file_.onlineNodeIds;
    bool isOnline = std::find(ids.begin(), ids.end(), nodeId) != ids.end();
    // Leaves before the check and the write, so a repeated state keeps updatedAt and the file as
    // they are. It also means that an id is appended only when it is not yet listed.
    if (online == isOnline) co_return;
    storedJson::requireEncodable(nodeId);
    if (online) {
      ids.push_back(nodeId);
    } else {
      std::erase(ids, nodeId);
    }
    auto persisting = touchAndPersist();
    co_await std::move(persisting);
  });
}

asio::awaitable<bool> ContactStore::isOnline(std::string nodeId) {
  return serialized([this, nodeId]() -> asio::awaitable<bool> {
    const auto& ids = file_.onlineNodeIds;
    co_return std::find(ids.begin(), ids.end(), nodeId) != ids.end();
  });
}

}  // namespace vesk
