// Receiving: judging offers, prompts and their lapse, receive jobs.

#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/ProgressReports.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <VeskKit/TransferFailures.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <cctype>

namespace vesk {

namespace {

std::string lowercased(std::string text) {
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::filesystem::path TransferEngine::measuredDirectory() const {
  // A destination that does not exist yet (it is made when the first file
  // arrives) lies on the volume of its nearest existing ancestor; measuring
  // it directly would fail and refuse every offer for want of space.
  auto directory = destinationDirectory_;
  while (!fileManager_->isDirectory(directory)) {
    if (!directory.has_relative_path()) break;
    auto parent = directory.parent_path();
    if (parent.empty()) return ".";
    directory = parent;
  }
  return directory;
}

asio::awaitable<ReceiveDecision> TransferEngine::decision(const TransferOffer& offer,
                                                          const std::string& from) {
  auto looking = contacts_->contact(from);
  auto contact = co_await std::move(looking);
  auto available = ReceivePolicy::availableBytes(measuredDirectory(), *fileManager_);
  co_return policy_.decide(offer, contact, available);
}

asio::awaitable<ReceiveDecision> TransferEngine::decide(TransferOffer offer, std::string from) {
  auto self = shared_from_this();
  return inside<ReceiveDecision>([self, offer, from]() { return self->decision(offer, from); });
}

asio::awaitable<std::optional<NodeEvent>> TransferEngine::handleOffer(TransferOffer offer,
                                                                      std::string from) {
  auto self = shared_from_this();
  return serialized([self, offer, from]() -> asio::awaitable<std::optional<NodeEvent>> {
    const Uuid id = offer.transferId;
    auto deciding = self->decision(offer, from);
    const auto decided = co_await std::move(deciding);

    if (decided.kind() == ReceiveDecision::Kind::declineSilently) {
      Logger::shared().log(LogLevel::info, "declined offer from non-contact %{public}s\u2026",
                           from.substr(0, 12));
      auto refusing = self->sendIgnoringFailure(ControlMessage::decline(id, "declined"), from);
      co_await std::move(refusing);
      co_return std::nullopt;
    }
    // A contact cannot take over an id that names another transfer (one of
    // ours or another peer's), nor offer a negative size.
    auto existing = self->transfers_.find(id);
    const bool idTaken = existing != self->transfers_.end() &&
                         (existing->second.direction() != TransferDirection::receiving ||
                          existing->second.peerNodeId() != from);
    if (idTaken || offer.size < 0) {
      auto refusing = self->sendIgnoringFailure(ControlMessage::decline(id, "declined"), from);
      co_await std::move(refusing);
      co_return std::nullopt;
    }
    // An earlier offer of this id from this sender, for the same content.
    const bool sameContent = existing != self->transfers_.end() &&
                             lowercased(existing->second.offer().hash) == lowercased(offer.hash) &&
                             existing->second.offer().size == offer.size;
    const auto earlier =
        sameContent ? std::optional(existing->second.status().kind()) : std::nullopt;
    // The file arrived, but the sender missed the verdict and tries again:
    // it hears the verdict again, and the file is not taken a second time.
    if (earlier == TransferStatus::Kind::completed) {
      auto confirming = self->sendIgnoringFailure(ControlMessage::complete(id), from);
      co_await std::move(confirming);
      co_return std::nullopt;
    }
    // The same sender offering an id again has given up its earlier attempt,
    // typically over a connection it lost while this side still waits on
    // it: that receive ends, keeping its bytes for the new one to resume.
    const bool retried = self->supersedeReceive(id);
    // A retry of a file this side took already (the same name and content
    // under the same id) is not put to the user a second time.
    const bool takenBefore =
        sameContent && existing->second.offer().name == offer.name &&
        (earlier == TransferStatus::Kind::active || earlier == TransferStatus::Kind::failed);
    auto kind = decided.kind();
    if (kind == ReceiveDecision::Kind::prompt && takenBefore)
      kind = ReceiveDecision::Kind::autoAccept;

    switch (kind) {
      case ReceiveDecision::Kind::prompt: {
        const auto serial = ++self->nextSerial_;
        self->pendingPrompts_.insert_or_assign(id, PendingPrompt{offer, from, serial});
        self->publish(Transfer(offer, TransferDirection::receiving, from, TransferStatus::offered(),
                               self->wallNow()));
        std::weak_ptr<TransferEngine> weak = self;
        auto clock = self->clock_;
        auto lapse = [weak, clock, id, serial](CancellationToken token) -> asio::awaitable<void> {
          try {
            // Should the sleep end early, the lapse comes all the same.
            auto sleeping = clock->sleep(decisionTimeout, token);
            co_await std::move(sleeping);
          } catch (...) {
          }
          auto engine = weak.lock();
          if (!engine) co_return;
          auto lapsing = engine->serialized([engine, id, serial]() -> asio::awaitable<void> {
            auto prompt = engine->pendingPrompts_.find(id);
            if (prompt == engine->pendingPrompts_.end() || prompt->second.serial != serial)
              co_return;
            engine->pendingPrompts_.erase(prompt);
            engine->setStatus(TransferStatus::declined("no answer"), id);
          });
          co_await std::move(lapsing);
        };
        std::erase_if(self->promptLapses_, [](const Job& job) { return job.isFinished(); });
        self->promptLapses_.push_back(Job::spawn(self->executor_, std::move(lapse)));
        co_return NodeEvent::incomingTransfer(offer, from);
      }
      case ReceiveDecision::Kind::autoAccept:
        self->startReceive(offer, from);
        co_return std::nullopt;
      case ReceiveDecision::Kind::decline: {
        auto reason = std::string(rawValue(*decided.reason()));
        // The earlier attempt's record ends with the answer the retry got.
        if (retried) self->setStatus(TransferStatus::declined(reason), id);
        auto refusing = self->sendIgnoringFailure(ControlMessage::decline(id, reason), from);
        co_await std::move(refusing);
        co_return std::nullopt;
      }
      case ReceiveDecision::Kind::declineSilently:
        break;
    }
    co_return std::nullopt;
  });
}

asio::awaitable<void> TransferEngine::respond(Uuid to, bool accept) {
  auto self = shared_from_this();
  return serialized([self, to, accept]() -> asio::awaitable<void> {
    auto prompt = self->pendingPrompts_.find(to);
    if (prompt == self->pendingPrompts_.end()) co_return;
    auto entry = std::move(prompt->second);
    self->pendingPrompts_.erase(prompt);
    if (accept) {
      self->startReceive(entry.offer, entry.from);
      co_return;
    }
    self->setStatus(TransferStatus::declined("declined"), to);
    auto refusing = self->sendIgnoringFailure(ControlMessage::decline(to, "declined"), entry.from);
    co_await std::move(refusing);
  });
}

asio::awaitable<std::vector<Transfer>> TransferEngine::awaitingAnswer() {
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<std::vector<Transfer>> {
    std::vector<Transfer> waiting;
    for (const auto& [id, prompt] : self->pendingPrompts_) {
      if (auto record = self->transfers_.find(id); record != self->transfers_.end())
        waiting.push_back(record->second);
    }
    std::stable_sort(waiting.begin(), waiting.end(), [](const Transfer& a, const Transfer& b) {
      return a.startedAt() < b.startedAt();
    });
    co_return waiting;
  });
}

asio::awaitable<bool> TransferEngine::isAwaitingAnswer(Uuid transferId) {
  auto self = shared_from_this();
  return serialized([self, transferId]() -> asio::awaitable<bool> {
    co_return self->pendingPrompts_.contains(transferId);
  });
}

asio::awaitable<void> TransferEngine::setDefaultAutoAcceptBytes(std::int64_t bytes) {
  auto self = shared_from_this();
  return serialized([self, bytes]() -> asio::awaitable<void> {
    self->policy_.defaultAutoAcceptBytes = std::max<std::int64_t>(bytes, 0);
    co_return;
  });
}

asio::awaitable<ReceivePolicy> TransferEngine::policy() {
  auto self = shared_from_this();
  return inside<ReceivePolicy>(
      [self]() -> asio::awaitable<ReceivePolicy> { co_return self->policy_; });
}

void TransferEngine::startReceive(const TransferOffer& offer, const std::string& from) {
  const Uuid id = offer.transferId;
  publish(
      Transfer(offer, TransferDirection::receiving, from, TransferStatus::active(0), wallNow()));
  const auto hash = lowercased(offer.hash);
  // The receives this one waits for: one of the same content, and an
  // earlier attempt under the same id (superseded when it was offered again).
  std::vector<Job> predecessors;
  if (auto previous = receivingByHash_.find(hash); previous != receivingByHash_.end()) {
    if (auto task = tasks_.find(previous->second); task != tasks_.end()) {
      task->second.job.cancel();
      predecessors.push_back(task->second.job);
    }
  }
  if (auto earlier = tasks_.find(id); earlier != tasks_.end()) {
    supersedeReceive(id);
    predecessors.push_back(earlier->second.job);
  }
  receivingByHash_.insert_or_assign(hash, id);

  const auto serial = ++nextSerial_;
  std::weak_ptr<TransferEngine> weak = shared_from_this();
  auto body = [weak, predecessors, offer, from, serial](CancellationToken token) {
    return receiveJob(weak, predecessors, offer, from, serial, token);
  };
  tasks_.insert_or_assign(id, ReceiveTask{Job::spawn(executor_, std::move(body)), serial});
}

asio::awaitable<void> TransferEngine::receiveJob(std::weak_ptr<TransferEngine> engine,
                                                 std::vector<Job> predecessors, TransferOffer offer,
                                                 std::string from, std::uint64_t serial,
                                                 CancellationToken cancellation) {
  const Uuid id = offer.transferId;
  auto self = engine.lock();
  if (!self) co_return;
  // Two receives never write the same partial file at once.
  for (auto& predecessor : predecessors) co_await predecessor.join();
  auto node = self->node_;
  auto transport = self->transport_;
  auto into = self->destinationDirectory_;
  auto executor = self->executor_;
  auto beginning = self->serialized([self]() -> asio::awaitable<void> {
    self->beginActivity();
    co_return;
  });
  co_await std::move(beginning);
  self.reset();

  TransferTransport::Accept accept = [node, id, from](std::int64_t resumeFrom) {
    return node->send(ControlMessage::accept(id, resumeFrom), from);
  };
  // The count goes to the sender in the background: a busy control channel
  // never holds up the bytes.
  auto reports = std::make_shared<ProgressReports>(executor, node, id, from);
  TransferTransport::Progress progress = [engine, reports, id,
                                          serial](std::int64_t bytes) -> asio::awaitable<void> {
    auto self = engine.lock();
    if (!self) co_return;
    auto recording = self->serialized([self, id, bytes, serial]() -> asio::awaitable<bool> {
      if (!self->isCurrentReceive(id, serial)) co_return false;
      self->recordProgress(bytes, id);
      co_return true;
    });
    if (co_await std::move(recording)) reports->report(bytes);
  };

  std::optional<std::filesystem::path> received;
  std::exception_ptr failure;
  try {
    auto receiving = transport->receive(offer, from, into, accept, progress, cancellation);
    received = co_await std::move(receiving);
  } catch (...) {
    failure = std::current_exception();
  }

  auto flushing = reports->flushed();
  co_await std::move(flushing);
  std::optional<ControlMessage> verdict;
  TransferStatus outcome = TransferStatus::cancelled();
  if (received) {
    verdict = ControlMessage::complete(id);
    outcome = TransferStatus::completed(*received);
  } else {
    auto reason = failureReason(failure);
    verdict = ControlMessage::failed(id, reason);
    if (!cancellation.isCancelled()) outcome = TransferStatus::failed(reason);
  }
  self = engine.lock();
  if (!self) co_return;
  // A superseded attempt tells the sender nothing: its verdict would answer
  // the sender's new attempt under the same id.
  auto asking = self->serialized([self, id, serial]() -> asio::awaitable<bool> {
    co_return self->isCurrentReceive(id, serial);
  });
  const bool current = co_await std::move(asking);
  self.reset();
  if (current) {
    try {
      auto telling = node->send(*verdict, from);
      co_await std::move(telling);
    } catch (...) {
      // The sender learns nothing more; its own wait for the verdict ends.
    }
  }
  self = engine.lock();
  if (!self) co_return;
  auto finishing = self->serialized([self, id, serial, outcome]() -> asio::awaitable<void> {
    if (self->isCurrentReceive(id, serial)) self->setStatus(outcome, id);
    self->endActivity();
    self->finishReceive(id, serial);
    co_return;
  });
  co_await std::move(finishing);
}

bool TransferEngine::isCurrentReceive(const Uuid& transferId, std::uint64_t serial) const {
  auto task = tasks_.find(transferId);
  return task != tasks_.end() && task->second.serial == serial && !task->second.superseded;
}

bool TransferEngine::supersedeReceive(const Uuid& transferId) {
  auto task = tasks_.find(transferId);
  if (task == tasks_.end() || task->second.superseded) return false;
  task->second.superseded = true;
  task->second.job.cancel();
  return true;
}

void TransferEngine::finishReceive(const Uuid& transferId, std::uint64_t serial) {
  if (auto task = tasks_.find(transferId); task != tasks_.end() && task->second.serial == serial)
    tasks_.erase(task);
  // A successor under the same id, or of the same content, keeps its entry.
  if (tasks_.contains(transferId)) return;
  std::erase_if(receivingByHash_, [&](const auto& entry) { return entry.second == transferId; });
}

}  // namespace vesk
