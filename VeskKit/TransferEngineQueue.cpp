// Queued sends: sends to contacts that are offline wait in the send queue
// and are worked off when the contact comes online.

#include <VeskKit/TransferEngine.hpp>
#include <VeskKit/TransferFailures.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <asio/detached.hpp>

namespace vesk {

Transfer TransferEngine::queuedTransfer(const SendQueue::Entry& entry) const {
  const std::filesystem::path path(entry.path());
  std::int64_t size = 0;
  // A file that cannot be measured gives a record of size 0 instead of an error; the drain checks
  // the file again before sending.
  if (auto attributes = fileManager_->attributes(fileManager_->resolvingSymlinks(path)))
    size = attributes->size;
  // The hash is computed when the send is attempted.
  TransferOffer offer{entry.id(), lastPathComponent(path), size, "", std::nullopt};
  // The entry's id and queueing time become the record's, so a restored record sorts by when it
  // was queued and a later attempt updates the same record.
  return Transfer(offer, TransferDirection::sending, entry.nodeId(), TransferStatus::queued(),
                  entry.queuedAt());
}

asio::awaitable<TransferEngine::SendOutcome> TransferEngine::sendOrQueue(
    std::filesystem::path fileAt, std::string to, Uuid transferId, CancellationToken cancellation) {
  auto self = shared_from_this();
  return inside<SendOutcome>(
      [self, fileAt, to, transferId, cancellation]() -> asio::awaitable<SendOutcome> {
        auto pairing = self->contacts_->isPaired(to);
        if (!co_await std::move(pairing)) throw VeskError::notPaired(to);
        // A folder is readable but not a readable file: asked first, so that it
        // gets its own text.
        const auto name = lastPathComponent(fileAt);
        if (self->fileManager_->isDirectory(fileAt))
          throw VeskError::transferFailed(name + " is a folder; only files can be sent");
        if (!self->fileManager_->isReadableFile(fileAt))
          throw VeskError::transferFailed("cannot read " + name);

        // Built before the attempt, so the queueing time is that of the request, even if the send
        // fails only after a long wait for an answer.
        const SendQueue::Entry entry(transferId, to, fileAt.string(), self->wallNow(), 0);
        auto connection = self->node_->isConnected(to);
        // Stays null when the contact is not connected and no attempt is made.
        std::exception_ptr failure;
        if (co_await std::move(connection)) {
          try {
            auto sending = self->runSendJob(fileAt, to, transferId, cancellation);
            auto sent = co_await std::move(sending);
            co_return SendOutcome::sent(std::move(sent));
          } catch (...) {
            failure = std::current_exception();
          }
          // Errors that do not mean a missing peer go to the caller, and nothing is queued.
          if (!isUnreachable(failure)) std::rethrow_exception(failure);
        }
        // Stored before the record is published: if storing throws, no record claims to be queued
        // without an entry behind it.
        auto queueing = self->queue_->enqueue(entry);
        co_await std::move(queueing);
        auto record = self->queuedTransfer(entry);
        self->publish(record);
        if (isConnectionLoss(failure)) self->retryLater(to, 0);
        co_return SendOutcome::queued(std::move(record));
      });
}

asio::awaitable<void> TransferEngine::restoreQueued() {
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<void> {
    auto reading = self->queue_->pending();
    auto entries = co_await std::move(reading);
    for (const auto& entry : entries) {
      // Records already present are left alone, so restoring cannot set a running or finished
      // transfer back to queued.
      if (!self->transfers_.contains(entry.id())) self->publish(self->queuedTransfer(entry));
    }
  });
}

asio::awaitable<void> TransferEngine::dropQueued(std::string nodeId) {
  auto self = shared_from_this();
  return serialized([self, nodeId]() -> asio::awaitable<void> {
    auto reading = self->queue_->entries(nodeId);
    auto entries = co_await std::move(reading);
    for (const auto& entry : entries) {
      // A failed removal must not stop the loop, so the remaining entries are still removed and
      // marked.
      try {
        auto removing = self->queue_->remove(entry.id());
        co_await std::move(removing);
      } catch (...) {
      }
      self->offered_.erase(entry.id());
      self->forceStatus(TransferStatus::cancelled(), entry.id());
    }
  });
}

void TransferEngine::peerCameOnline(std::string nodeId) {
  auto self = shared_from_this();
  auto body = [self, nodeId]() -> asio::awaitable<void> {
    // Claims the contact on the strand before the job is spawned, so of two calls in a row only
    // the first starts a drain. drainQueue() gives the claim back when it ends.
    if (!self->draining_.insert(nodeId).second) co_return;
    std::weak_ptr<TransferEngine> weak = self;
    auto drain = [weak, nodeId](CancellationToken) -> asio::awaitable<void> {
      auto engine = weak.lock();
      if (!engine) co_return;
      auto draining = engine->serialized([engine, nodeId]() { return engine->drainQueue(nodeId); });
      co_await std::move(draining);
    };
    Job::spawn(self->executor_, std::move(drain));
    co_return;
  };
  // Queued on the strand before anything called later.
  asio::co_spawn(strand(), std::move(body), asio::detached);
}

void TransferEngine::retryLater(std::string nodeId, std::int64_t attempts) {
  // Doubles from 5 seconds and stops growing at 4 attempts: 0 attempts wait 5 s, 1 waits 10 s, 2
  // wait 20 s, and 4 or more wait 80 s.
  const auto delay = retryDelay * (std::int64_t(1) << std::clamp<std::int64_t>(attempts, 0, 4));
  std::weak_ptr<TransferEngine> weak = shared_from_this();
  // Held separately so that the sleep and the connection check do not keep the engine alive.
  auto clock = clock_;
  auto node = node_;
  auto retry = [weak, clock, node, nodeId,
                delay](CancellationToken token) -> asio::awaitable<void> {
    try {
      auto sleeping = clock->sleep(delay, token);
      co_await std::move(sleeping);
    } catch (...) {
      co_return;  // the engine is going
    }
    auto connection = node->isConnected(nodeId);
    if (!co_await std::move(connection)) co_return;  // its coming online drains the queue
    // Goes through the usual entry point, so a drain already running for the contact is not
    // doubled.
    if (auto engine = weak.lock()) engine->peerCameOnline(nodeId);
  };
  // Sweeps out finished jobs first, so the list does not grow with each retry ever made.
  std::erase_if(retries_, [](const Job& job) { return job.isFinished(); });
  retries_.push_back(Job::spawn(executor_, std::move(retry)));
}

asio::awaitable<void> TransferEngine::drainQueue(std::string nodeId) {
  // Releases the contact on every way out, including an exception from reading the queue. Left in
  // the set, the id would make later drains for this contact return at once.
  struct Undrain {
    TransferEngine* engine;
    std::string nodeId;
    ~Undrain() { engine->draining_.erase(nodeId); }
  } undrain{this, nodeId};

  auto removeEntry = [this](Uuid id) -> asio::awaitable<void> {
    try {
      auto removing = queue_->remove(id);
      co_await std::move(removing);
    } catch (...) {
    }
  };

  // Read once: entries queued meanwhile wait for the next drain.
  auto reading = queue_->entries(nodeId);
  auto entries = co_await std::move(reading);
  for (const auto& entry : entries) {
    const Uuid id = entry.id();
    const std::filesystem::path path(entry.path());
    if (!fileManager_->isReadableFile(path)) {
      auto removing = removeEntry(id);
      co_await std::move(removing);
      // Leaves an outcome already recorded in place, unlike the forced updates below.
      setStatus(TransferStatus::failed("file no longer available"), id);
      continue;
    }
    // Asked again for each entry, since the send before it may have taken long. Stopping here
    // leaves this entry and the rest queued, with no attempt counted.
    auto connection = node_->isConnected(nodeId);
    if (!co_await std::move(connection)) break;

    std::exception_ptr failure;
    try {
      auto sending = runSendJob(path, nodeId, id, {});
      co_await std::move(sending);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      auto removing = removeEntry(id);
      co_await std::move(removing);
      continue;
    }
    if (isUnreachable(failure)) {
      // Starts at the limit so that, if the count cannot be recorded, the entry is given up
      // instead of being tried without end.
      std::int64_t attempts = SendQueue::maxAttempts;
      try {
        auto counting = queue_->recordAttempt(id);
        attempts = co_await std::move(counting);
      } catch (...) {
      }
      if (attempts >= SendQueue::maxAttempts) {
        auto removing = removeEntry(id);
        co_await std::move(removing);
        // The id will not be offered again from the queue, so its mark as a repeated offer goes
        // too.
        offered_.erase(id);
        forceStatus(
            TransferStatus::failed("gave up after " + std::to_string(attempts) + " attempts"), id);
      } else {
        // Forced because the attempt may already have finished the record as failed, which
        // setStatus() would not undo.
        forceStatus(TransferStatus::queued(), id);
        if (isConnectionLoss(failure)) retryLater(nodeId, attempts);
      }
      // The contact is taken to be unreachable again.
      break;
    }
    // Other failures would not be cured by the contact coming back, so the entry goes after one
    // attempt and the loop moves on to the next file.
    auto removing = removeEntry(id);
    co_await std::move(removing);
    if (isCancelled(failure)) {
      forceStatus(TransferStatus::cancelled(), id);
      continue;
    }
    // An attempt that ended before its offer leaves the record queued; one
    // that got further keeps its outcome.
    if (auto record = transfers_.find(id);
        record != transfers_.end() &&
        record->second.status().kind() == TransferStatus::Kind::queued)
      forceStatus(TransferStatus::failed(failureReason(failure)), id);
  }
}

}  // namespace vesk
