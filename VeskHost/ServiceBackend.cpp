/*
 * Answers the control requests by calling the running service's parts: contacts, presence, node,
 * control and the transfer engine. Most methods await those and reshape the result. Sending is
 * different: it runs on as a separate coroutine while the request waits for the transfer's first
 * record. That record comes in through transferChanged, which matches it by id in firstRecords_
 * under the mutex and also publishes each record to the watches.
 */
#include <VeskHost/Formatting.hpp>
#include <VeskHost/ServiceBackend.hpp>
#include <VeskKit/ContactNames.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/VeskError.hpp>
#include <VeskKit/VeskKit.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace vesk::host {

ServiceBackend::ServiceBackend(asio::any_io_executor executor, std::shared_ptr<VeskService> service)
    : executor_(std::move(executor)), service_(std::move(service)) {}

void ServiceBackend::transferChanged(const Transfer& record) {
  std::optional<Completion<Transfer>> waiting;
  {
    // The lock covers only the map. The completion is copied out and its entry erased, so that
    // complete and publish run without the mutex, and later records of the same transfer go to the
    // feed alone.
    std::lock_guard lock(mutex_);
    if (auto it = firstRecords_.find(record.id()); it != firstRecords_.end()) {
      waiting = it->second;
      firstRecords_.erase(it);
    }
  }
  if (waiting) waiting->complete(record);
  feed_.publish(record);
}

asio::awaitable<DaemonStatus> ServiceBackend::status() {
  DaemonStatus status;
  const auto& configuration = service_->configuration();
  status.nodeId = service_->nodeId();
  status.label = configuration.label;
  status.owner = configuration.owner;
  status.version = std::string(VeskKit::version);
  status.addresses = co_await service_->node()->localAddresses();
  status.allAddresses = co_await service_->node()->addresses();
  status.stateDirectory = configuration.stateDirectory;
  status.destinationDirectory = configuration.destinationDirectory;
  auto all = co_await service_->contacts()->contacts();
  status.contacts = static_cast<std::int64_t>(all.size());
  for (const auto& contact : all) {
    if (co_await service_->presence()->isOnline(contact.nodeId())) ++status.online;
  }
  auto records = co_await service_->transfers()->active();
  for (const auto& record : records) {
    auto kind = record.status().kind();
    // Offered records are counted here and the waiting ones taken off again below: with three
    // active and two offered, one of which awaits an answer here, the result is 5 - 1 = 4.
    if (kind == TransferStatus::Kind::active || kind == TransferStatus::Kind::offered) {
      ++status.activeTransfers;
    }
    if (kind == TransferStatus::Kind::queued) ++status.queuedTransfers;
  }
  auto waiting = co_await service_->transfers()->awaitingAnswer();
  status.awaitingAnswer = static_cast<std::int64_t>(waiting.size());
  // Offers waiting for an answer are offered records too, not active ones.
  status.activeTransfers -= status.awaitingAnswer;
  co_return status;
}

asio::awaitable<PairingLink> ServiceBackend::link() {
  // The expiry is asked for after the pairing has begun, since it is that pairing's link it has to
  // describe. If either is absent, no link is returned.
  auto code = co_await service_->control()->beginPairing(service_->nodeId());
  auto expiry = co_await service_->control()->pairingExpiry();
  if (!code || !expiry) throw std::runtime_error("no pairing link could be made");
  co_return PairingLink{code->url(), *expiry};
}

asio::awaitable<ContactView> ServiceBackend::pair(std::string link,
                                                  std::vector<std::string> addressHints) {
  auto code = PairingCode::fromUrl(link);
  co_await service_->control()->pair(code, std::move(addressHints), pairingTimeout);
  // The contact list is read again after pairing, because the result is built from the stored
  // contact, and view needs the whole list to choose its name.
  auto all = co_await service_->contacts()->contacts();
  for (const auto& contact : all) {
    if (contact.nodeId() == code.nodeId()) co_return co_await view(contact, all);
  }
  throw std::runtime_error("the new contact was not stored");
}

// Both arguments are references used across co_awaits, so callers must keep the contact and the
// list alive until this is done; the callers here hold them in their own frames. An offline
// contact keeps the default path.
asio::awaitable<ContactView> ServiceBackend::view(const Contact& contact,
                                                  const std::vector<Contact>& all) {
  ContactView out;
  out.nodeId = contact.nodeId();
  out.name = ContactNames::name(contact, all);
  out.online = co_await service_->presence()->isOnline(contact.nodeId());
  if (out.online) {
    // The connection's own paths, read now: a connection that began on a
    // relay and has since moved to a direct path says so. The kind recorded
    // when it came online stands in while the node has no channel to ask.
    out.path = co_await service_->node()->pathKind(contact.nodeId());
    if (out.path == PathKind::unknown) {
      out.path = co_await service_->presence()->path(contact.nodeId());
    }
  }
  co_return out;
}

asio::awaitable<std::vector<ContactView>> ServiceBackend::contacts() {
  auto all = co_await service_->contacts()->contacts();
  std::vector<ContactView> out;
  for (const auto& contact : all) out.push_back(co_await view(contact, all));
  co_return out;
}

asio::awaitable<std::optional<ContactView>> ServiceBackend::resolve(std::string query) {
  auto found = co_await service_->contacts()->resolve(query);
  // No match is an empty result, not an error; RequestHandler::send words the refusal.
  if (!found) co_return std::nullopt;
  auto all = co_await service_->contacts()->contacts();
  co_return co_await view(*found, all);
}

asio::awaitable<Transfer> ServiceBackend::send(std::filesystem::path file, std::string nodeId) {
  // The id is chosen here rather than by the engine, so that the waiting entry can be stored under
  // it before the send starts. Stored later, the first record could pass through transferChanged
  // unmatched and the request would go on waiting.
  auto id = Uuid::random();
  Completion<Transfer> first;
  {
    std::lock_guard lock(mutex_);
    firstRecords_.emplace(id, first);
  }
  // The send goes on after this request is answered: it ends when the file
  // has arrived, and the client follows it through its records.
  auto engine = service_->transfers();
  // The coroutine is detached and outlives this call, so it holds a share of the backend, whose
  // mutex and map it uses on failure.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_,
      [self, engine, file, nodeId, id, first]() -> asio::awaitable<void> {
        // co_await is not allowed inside a catch block, so the error is kept and dealt with after
        // it.
        std::exception_ptr error;
        try {
          co_await engine->sendOrQueue(file, nodeId, id);
        } catch (...) {
          error = std::current_exception();
        }
        // On success the record has been published and answers the request.
        if (!error) co_return;
        {
          // The inner scope releases the mutex before the next co_await; a lock held across a
          // suspension could block transferChanged or be released on another thread.
          std::lock_guard lock(self->mutex_);
          self->firstRecords_.erase(id);
        }
        // A failure before any record (not paired, unreadable) is the
        // request's answer; after one, the record tells the outcome.
        auto records = co_await engine->active();
        // The engine may hold a record that transferChanged has not delivered yet. Completing with
        // it first makes the request answer with that record instead of the error.
        for (const auto& record : records) {
          if (record.id() == id) first.complete(record);
        }
        // fail returns false when the request already has its answer. The error then has no one
        // left to go to, as the coroutine is detached, and is logged.
        if (!first.fail(error)) {
          Logger::shared().log(LogLevel::notice, "send of %{public}s ended: %{public}s",
                               file.filename().string(), errorText(error));
        }
      },
      asio::detached);
  auto record = co_await first.wait();
  co_return record;
}

asio::awaitable<std::vector<Transfer>> ServiceBackend::transfers() {
  // The engine's active() covers more than records with the status active: status() above counts
  // queued and offered ones from the same list.
  auto records = co_await service_->transfers()->active();
  co_return records;
}

asio::awaitable<std::vector<Uuid>> ServiceBackend::awaitingAnswer() {
  auto records = co_await service_->transfers()->awaitingAnswer();
  std::vector<Uuid> ids;
  for (const auto& record : records) ids.push_back(record.id());
  co_return ids;
}

// Passes the answer straight on. Whether the transfer is waiting for one is checked by
// RequestHandler::respond before it calls this.
asio::awaitable<void> ServiceBackend::respond(Uuid transferId, bool accept) {
  co_await service_->transfers()->respond(transferId, accept);
}

asio::awaitable<void> ServiceBackend::cancel(Uuid transferId) {
  co_await service_->transfers()->cancel(transferId);
}

// A watch is fed by transferChanged through the shared feed, and finish() ends it.
std::unique_ptr<TransferWatch> ServiceBackend::watch() { return feed_.watch(); }

asio::awaitable<std::string> ServiceBackend::nameOf(std::string nodeId) {
  auto all = co_await service_->contacts()->contacts();
  for (const auto& contact : all) {
    if (contact.nodeId() == nodeId) co_return ContactNames::name(contact, all);
  }
  // An id that belongs to no contact still gets a printable name, its shortened form.
  co_return shortNodeId(nodeId);
}

}  // namespace vesk::host
