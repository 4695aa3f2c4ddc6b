// Sending, the wait for a peer's message, the routing of incoming transfer
// messages, and cancel.

#include <VeskKit/CancellationError.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <VeskKit/TransferFailures.hpp>
#include <VeskKit/VeskError.hpp>

namespace vesk {

// Drives an outgoing transfer from the pairing check to its final status, and matches the peer's
// replies to the step that waits for them. send picks a random id and enters runSendJob, which
// runs runSend as a job: that offers the file, reads the answer through nextMessage and streams
// the bytes once the peer accepts. routeMessage is the other end of nextMessage: it completes the
// waiter in waiters_ or, when a send has none yet, leaves the message in inbox_ for the next call.
// Serials tell an entry from a later one under the same id. cancel ends a transfer in either
// direction.
asio::awaitable<Transfer> TransferEngine::send(std::filesystem::path fileAt, std::string to,
                                               CancellationToken cancellation) {
  auto self = shared_from_this();
  return inside<Transfer>([self, fileAt, to, cancellation]() -> asio::awaitable<Transfer> {
    auto running = self->runSendJob(fileAt, to, Uuid::random(), cancellation);
    co_return co_await std::move(running);
  });
}

// Runs runSend in a job of its own and waits for the outcome through result, which the job, the
// sendTasks_ entry and this coroutine share. The entry in sendTasks_ is what lets cancel stop the
// send by its id, without the caller's token. An error from runSend is rethrown to the caller.
asio::awaitable<Transfer> TransferEngine::runSendJob(std::filesystem::path fileAt, std::string to,
                                                     Uuid transferId,
                                                     CancellationToken cancellation) {
  Completion<Transfer> result;
  std::weak_ptr<TransferEngine> weak = shared_from_this();
  auto body = [weak, fileAt, to, transferId,
               result](CancellationToken token) -> asio::awaitable<void> {
    auto self = weak.lock();
    // With the engine gone before the job starts, result must still be settled, or its waiter
    // would have nothing to wake it.
    if (!self) {
      result.fail(VeskError::transferCancelled());
      co_return;
    }
    try {
      auto sending = self->runSend(fileAt, to, transferId, token);
      result.complete(co_await std::move(sending));
    } catch (...) {
      result.fail(std::current_exception());
    }
  };
  auto job = Job::spawn(strand(), std::move(body));
  const auto serial = ++nextSerial_;
  sendTasks_.insert_or_assign(transferId, SendTask{job, result, serial});
  // The caller's cancellation reaches the job; the wait still lasts until
  // the job has ended.
  auto registration = cancellation.onCancel([job] { job.cancel(); });

  std::optional<Transfer> transfer;
  std::exception_ptr failure;
  try {
    transfer = co_await result.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  registration.reset();
  // A later send under the same id may have replaced the entry during the wait. If this send took
  // serial 7 and the entry now carries 9, the entry belongs to the other send and stays.
  if (auto it = sendTasks_.find(transferId); it != sendTasks_.end() && it->second.serial == serial)
    sendTasks_.erase(it);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*transfer);
}

// Everything that can refuse the send early comes before publish, so an unpaired or offline peer
// or an unreadable file throws without publishing a record. From publish on, a failure is caught
// and goes through the tail of the method, which sets the final status, clears the waiting state
// and throws.
asio::awaitable<Transfer> TransferEngine::runSend(std::filesystem::path fileAt, std::string to,
                                                  Uuid transferId, CancellationToken cancellation) {
  auto pairing = contacts_->isPaired(to);
  if (!co_await std::move(pairing)) throw VeskError::notPaired(to);
  auto connection = node_->isConnected(to);
  if (!co_await std::move(connection)) throw VeskError::offline(to);

  std::optional<TransferOffer> prepared;
  std::exception_ptr prepareFailure;
  try {
    auto preparing = outside(transport_->prepare(fileAt, cancellation));
    prepared = co_await std::move(preparing);
  } catch (...) {
    prepareFailure = std::current_exception();
  }
  // Cancellation becomes transferCancelled, a VeskError passes unchanged, and other standard
  // exceptions become a transferFailed that names the file.
  if (prepareFailure) {
    try {
      std::rethrow_exception(prepareFailure);
    } catch (const CancellationError&) {
      throw VeskError::transferCancelled();
    } catch (const VeskError&) {
      throw;
    } catch (const std::exception& e) {
      throw VeskError::transferFailed("cannot read " + lastPathComponent(fileAt) + ": " +
                                      errorText(e));
    }
  }
  // Covers a cancel that came while prepare still succeeded: nothing has been published or offered
  // yet.
  if (cancellation.isCancelled()) throw VeskError::transferCancelled();

  TransferOffer offer = *prepared;
  // The id comes from the caller, not from prepare, so that a retry repeats it and the receiving
  // side can find its earlier attempt by it.
  offer.transferId = transferId;
  // What an earlier attempt under this id left unread (the receiver's
  // verdict on it) is no answer to this offer.
  inbox_.erase(transferId);
  // insert reports false in second when the id is already there. A first attempt inserts it and
  // gets false here; a retry after an unreachable peer finds the id kept by the tail of this
  // method and gets true.
  const bool offeredBefore = !offered_.insert(transferId).second;
  // Must come before the offer goes out. An answer that arrives while the send is still being
  // awaited has no waiter, and routeMessage keeps it in inbox_ only if it finds a sending record
  // for that peer.
  publish(Transfer(offer, TransferDirection::sending, to, TransferStatus::offered(), wallNow()));

  std::exception_ptr failure;
  try {
    auto offering = node_->send(ControlMessage::offer(offer), to);
    co_await std::move(offering);
    auto answering = nextMessage(transferId, to, decisionTimeout, cancellation);
    auto answer = co_await std::move(answering);
    // Just one such message is passed over. A second Failed, or a Failed in answer to a first
    // offer, ends as an unexpected reply below.
    if (offeredBefore && answer.is<ControlMessage::Failed>()) {
      // The receiver's verdict on an earlier attempt, sent before it read
      // this offer, can still be on its way: the answer follows it.
      auto following = nextMessage(transferId, to, decisionTimeout, cancellation);
      answer = co_await std::move(following);
    }
    if (auto accepted = answer.as<ControlMessage::Accept>()) {
      beginActivity();
      std::weak_ptr<TransferEngine> weak = shared_from_this();
      // Handed to the transport to wait for the receiver's last word. It returns normally on
      // Complete alone; any other message throws, as does a wait that runs past verdictTimeout.
      TransferTransport::AwaitVerdict verdict = [weak, transferId, to,
                                                 cancellation]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) throw VeskError::transferCancelled();
        auto waiting = self->inside<ControlMessage>([self, transferId, to, cancellation]() {
          return self->nextMessage(transferId, to, verdictTimeout, cancellation);
        });
        auto message = co_await std::move(waiting);
        if (message.is<ControlMessage::Complete>()) co_return;
        if (auto failed = message.as<ControlMessage::Failed>())
          throw VeskError::transferFailed(failed->reason);
        if (message.is<ControlMessage::Cancel>()) throw VeskError::transferCancelled();
        throw VeskError::transferFailed("unexpected verdict");
      };
      TransferTransport::Progress progress =
          [weak, transferId](std::int64_t bytes) -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto recording = self->serialized([self, transferId, bytes]() -> asio::awaitable<void> {
          self->recordProgress(bytes, transferId);
          co_return;
        });
        co_await std::move(recording);
      };
      std::exception_ptr streamFailure;
      try {
        auto streaming = outside(transport_->send(offer, fileAt, to, accepted->resumeFrom, verdict,
                                                  progress, cancellation));
        co_await std::move(streaming);
      } catch (...) {
        streamFailure = std::current_exception();
      }
      // The stream's exception is held until after this call, so the beginActivity above is
      // matched on success and on failure.
      endActivity();
      if (streamFailure) std::rethrow_exception(streamFailure);
      setStatus(TransferStatus::completed(), transferId);
      inbox_.erase(transferId);
      waiters_.erase(transferId);
      offered_.erase(transferId);
      co_return transfers_.at(transferId);
    }
    if (answer.is<ControlMessage::Complete>()) {
      // The receiver holds this file from an attempt whose verdict we missed.
      setStatus(TransferStatus::completed(), transferId);
      inbox_.erase(transferId);
      waiters_.erase(transferId);
      offered_.erase(transferId);
      co_return transfers_.at(transferId);
    }
    if (auto declined = answer.as<ControlMessage::Decline>()) {
      // Set here because the peer's reason is at hand; the tail of the method leaves a declined
      // record as it is. A reason of "declined" reads "declined by the recipient" in the error,
      // while "no space" would read "declined: no space".
      setStatus(TransferStatus::declined(declined->reason), transferId);
      throw VeskError::transferFailed(declined->reason == "declined"
                                          ? std::string("declined by the recipient")
                                          : "declined: " + declined->reason);
    }
    if (answer.is<ControlMessage::Cancel>()) throw VeskError::transferCancelled();
    throw VeskError::transferFailed("unexpected reply to offer");
  } catch (...) {
    failure = std::current_exception();
  }

  auto error = sendFailure(failure, cancellation.isCancelled());
  auto it = transfers_.find(transferId);
  if (it != transfers_.end() && it->second.status().kind() != TransferStatus::Kind::declined)
    setStatus(sendOutcome(error), transferId);
  // Removed, not completed: nobody waits on it any more.
  inbox_.erase(transferId);
  waiters_.erase(transferId);
  // Only a send that may be tried again keeps what it offered in mind.
  if (!isUnreachable(std::make_exception_ptr(error))) offered_.erase(transferId);
  throw error;
}

// Gives back a message already held, or registers a waiter and sleeps until one of these settles
// it: routeMessage with a message, the timer after the given time, cancel, or a newer call for the
// same transfer. The inbox is read before the cancellation check, so a held message is delivered
// even to a cancelled call.
asio::awaitable<ControlMessage> TransferEngine::nextMessage(Uuid transferId, std::string from,
                                                            Duration within,
                                                            CancellationToken cancellation) {
  if (auto held = inbox_.find(transferId); held != inbox_.end()) {
    auto message = std::move(held->second);
    inbox_.erase(held);
    co_return message;
  }
  if (cancellation.isCancelled()) throw VeskError::transferCancelled();

  const auto serial = ++nextSerial_;
  std::weak_ptr<TransferEngine> weak = shared_from_this();
  auto clock = clock_;
  auto timing = [weak, clock, transferId, serial,
                 within](CancellationToken token) -> asio::awaitable<void> {
    auto sleeping = clock->sleep(within, token);
    co_await std::move(sleeping);
    auto self = weak.lock();
    if (!self) co_return;
    auto expiring = self->serialized([self, transferId, serial]() -> asio::awaitable<void> {
      self->expireWaiter(transferId, serial);
      co_return;
    });
    co_await std::move(expiring);
  };
  auto timer = Job::spawn(executor_, std::move(timing));

  Completion<ControlMessage> continuation;
  if (auto old = waiters_.find(transferId); old != waiters_.end()) {
    // One waiter per transfer: an older one is not left without an owner.
    auto previous = std::move(old->second);
    waiters_.erase(old);
    previous.continuation.fail(VeskError::transferCancelled());
  }
  waiters_.insert_or_assign(transferId, Waiter{from, continuation, serial});

  std::optional<ControlMessage> message;
  std::exception_ptr failure;
  try {
    message = co_await continuation.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs whether the wait gave a message or an error, which is why the error is held until the
  // timer is stopped.
  timer.cancel();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*message);
}

// The serial keeps a late timer from ending somebody else's wait: a timer set for serial 4 that
// finds serial 6 under the id, or no waiter at all, does nothing.
void TransferEngine::expireWaiter(const Uuid& transferId, std::uint64_t serial) {
  auto it = waiters_.find(transferId);
  if (it == waiters_.end() || it->second.serial != serial) return;
  auto waiter = std::move(it->second);
  waiters_.erase(it);
  waiter.continuation.fail(VeskError::transferFailed("peer did not respond"));
}

// Handles the five kinds that answer or end a transfer and ignores the rest. A Cancel is tried
// against a running receive, then an open prompt; if neither matches, it goes to the waiter or the
// inbox like the other kinds.
void TransferEngine::routeMessage(const ControlMessage& message, const std::string& from) {
  const bool routed = message.is<ControlMessage::Accept>() ||
                      message.is<ControlMessage::Decline>() ||
                      message.is<ControlMessage::Complete>() ||
                      message.is<ControlMessage::Failed>() || message.is<ControlMessage::Cancel>();
  if (!routed) return;
  const Uuid id = *message.transferId();
  const auto record = transfers_.find(id);

  if (message.is<ControlMessage::Cancel>()) {
    // A superseded receive is skipped because the id may by now stand for a newer offer still at
    // the prompt, which the next check covers. Only the job is cancelled here; receiveJob records
    // the outcome when it ends.
    if (auto task = tasks_.find(id); task != tasks_.end() && !task->second.superseded &&
                                     record != transfers_.end() &&
                                     record->second.peerNodeId() == from) {
      task->second.job.cancel();
      return;
    }
    if (auto prompt = pendingPrompts_.find(id);
        prompt != pendingPrompts_.end() && prompt->second.from == from) {
      // With the entry gone, the prompt's lapse finds nothing to decline later.
      pendingPrompts_.erase(prompt);
      setStatus(TransferStatus::cancelled(), id);
      return;
    }
  }
  if (auto waiter = waiters_.find(id); waiter != waiters_.end()) {
    // A message from any other node is dropped.
    if (waiter->second.nodeId != from) return;
    auto continuation = waiter->second.continuation;
    // Removed before it is completed, so that a message close behind goes to the inbox. When a
    // stale Failed completes the wait and the Accept follows before runSend calls nextMessage
    // again, the Accept is held for that call.
    waiters_.erase(waiter);
    continuation.complete(message);
    return;
  }
  if (record != transfers_.end() && record->second.direction() == TransferDirection::sending &&
      record->second.peerNodeId() == from) {
    // There is one slot for each transfer, so a newer message replaces an unread one.
    inbox_.insert_or_assign(id, message);
  }
}

// Takes the receiver's count for a file this side is sending. The stream's own progress callback
// feeds recordProgress too, so a report can lag behind the record. Reports are dropped until the
// record is active.
void TransferEngine::routeProgress(const Uuid& transferId, std::int64_t bytes,
                                   const std::string& from) {
  auto it = transfers_.find(transferId);
  if (it == transfers_.end()) return;
  const auto& record = it->second;
  if (record.direction() != TransferDirection::sending || record.peerNodeId() != from ||
      record.status().kind() != TransferStatus::Kind::active) {
    return;
  }
  // The receiver only ever holds more, and never more than was offered.
  if (bytes < record.status().bytesTransferred() || bytes > record.offer().size) return;
  // With 500 of 1000 bytes recorded, counts from 500 to 1000 get here, while 400 and 1200 do not.
  recordProgress(bytes, transferId);
}

asio::awaitable<void> TransferEngine::cancel(Uuid transferId) {
  auto self = shared_from_this();
  return serialized([self, transferId]() -> asio::awaitable<void> {
    // Comes before the record lookup because a send still preparing its file may have no record
    // yet.
    if (auto task = self->sendTasks_.find(transferId); task != self->sendTasks_.end())
      task->second.job.cancel();
    auto record = self->transfers_.find(transferId);
    if (record == self->transfers_.end()) co_return;
    // A copy, since the map entry may change or go while the calls below are awaited.
    const Transfer copy = record->second;

    try {
      auto removing = self->queue_->remove(transferId);
      co_await std::move(removing);
    } catch (...) {
    }
    self->offered_.erase(transferId);
    // A queued transfer ends here, without a message to the peer.
    if (copy.status().kind() == TransferStatus::Kind::queued) {
      self->forceStatus(TransferStatus::cancelled(), transferId);
      co_return;
    }
    if (auto task = self->tasks_.find(transferId); task != self->tasks_.end())
      task->second.job.cancel();
    // Failing the waiter wakes a send that is waiting for an answer or a verdict, rather than
    // leaving it until its timeout.
    if (auto waiter = self->waiters_.find(transferId); waiter != self->waiters_.end()) {
      auto continuation = waiter->second.continuation;
      self->waiters_.erase(waiter);
      continuation.fail(VeskError::transferCancelled());
    }
    // A failure to reach the peer is ignored, so the record is still marked cancelled afterwards.
    auto telling = self->sendIgnoringFailure(ControlMessage::cancel(transferId), copy.peerNodeId());
    co_await std::move(telling);
    self->setStatus(TransferStatus::cancelled(), transferId);
  });
}

}  // namespace vesk
