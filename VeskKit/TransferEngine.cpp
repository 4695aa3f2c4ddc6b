/*
 * Keeps one record per transfer id and pushes a copy to the update stream whenever a record
 * changes. Calls from outside are queued on the strand, where the record functions run, so the map
 * and the activity count need no lock. Messages and progress from peers take the same route and
 * are handed to the routing functions there. Jobs and queued work hold the engine through shared
 * or weak pointers, so it must be owned by a shared pointer.
 */
#include <VeskKit/Logger.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <VeskKit/VeskError.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace vesk {

TransferEngine::TransferEngine(asio::any_io_executor executor,
                               std::shared_ptr<TransferTransport> transport,
                               std::shared_ptr<IrohNode> node, std::shared_ptr<SendQueue> queue,
                               ReceivePolicy policy, std::shared_ptr<ContactStore> contacts,
                               std::filesystem::path destinationDirectory,
                               TransferEngineOptions options)
    : SerializedComponent(executor),
      executor_(executor),
      transport_(std::move(transport)),
      node_(std::move(node)),
      queue_(std::move(queue)),
      policy_(policy),
      contacts_(std::move(contacts)),
      destinationDirectory_(std::move(destinationDirectory)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>(executor)),
      systemActivity_(options.systemActivity ? std::move(options.systemActivity)
                                             : SystemActivity::system()),
      fileManager_(options.fileManager ? std::move(options.fileManager)
                                       : std::make_shared<LocalFileManager>()) {}

TransferEngine::~TransferEngine() {
  // A clock that owns its sleepers (a test's) would otherwise keep each
  // lapse, and what it holds, for ever; each finds the engine gone.
  for (const auto& lapse : promptLapses_) lapse.cancel();
  for (const auto& retry : retries_) retry.cancel();
}

asio::awaitable<std::vector<Transfer>> TransferEngine::active() {
  // Keeps the engine alive until the queued work has run.
  auto self = shared_from_this();
  return serialized([self]() -> asio::awaitable<std::vector<Transfer>> {
    std::vector<Transfer> all;
    for (const auto& [id, record] : self->transfers_) all.push_back(record);
    // Stable, so records with equal start times stay in the map's order, by id.
    std::stable_sort(all.begin(), all.end(), [](const Transfer& a, const Transfer& b) {
      return a.startedAt() > b.startedAt();
    });
    co_return all;
  });
}

// ---------------------------------------------------------------------------
// Record updates

void TransferEngine::publish(Transfer transfer) {
  auto id = transfer.id();
  // Replaces whatever the id had, even a finished record, which setStatus() would leave alone.
  transfers_.insert_or_assign(id, transfer);
  stream_.push(std::move(transfer));
}

void TransferEngine::setStatus(TransferStatus status, const Uuid& transferId) {
  auto it = transfers_.find(transferId);
  // The first outcome stands.
  if (it == transfers_.end() || it->second.status().isFinished()) return;
  it->second.setStatus(std::move(status));
  stream_.push(it->second);
}

// Overwrites even a finished outcome, which the send queue needs: an attempt that failed for want
// of the peer goes back to queued. An unknown id is still ignored.
void TransferEngine::forceStatus(TransferStatus status, const Uuid& transferId) {
  auto it = transfers_.find(transferId);
  if (it == transfers_.end()) return;
  it->second.setStatus(std::move(status));
  stream_.push(it->second);
}

void TransferEngine::recordProgress(std::int64_t bytes, const Uuid& transferId) {
  auto it = transfers_.find(transferId);
  if (it == transfers_.end() || it->second.status().isFinished()) return;
  auto& record = it->second;
  // Tested before the status becomes active below: the first report after any other status starts
  // a fresh rate, so time spent waiting or an earlier attempt does not count in it.
  if (record.status().kind() != TransferStatus::Kind::active) record.setRate(TransferRate());
  record.rate().record(bytes, wallNow());
  record.setStatus(TransferStatus::active(bytes));
  stream_.push(record);
}

// Overlapping transfers share one handle: two begins give a count of 2, the first end leaves 1 and
// keeps the handle, the second reaches 0 and releases it.
void TransferEngine::beginActivity() {
  ++activeCount_;
  if (!activity_) activity_ = systemActivity_->begin(activityReason);
}

void TransferEngine::endActivity() {
  // The floor keeps the count usable after an unmatched end. At -1, the next begin would give 0
  // and its end -1 again, so the test for 0 would miss and the handle would stay held.
  activeCount_ = std::max<std::int64_t>(activeCount_ - 1, 0);
  if (activeCount_ == 0) activity_.reset();
}

// ---------------------------------------------------------------------------
// Messages from the control plane

void TransferEngine::deliver(ControlMessage message, std::string from) {
  auto self = shared_from_this();
  auto body = [self, message = std::move(message), from]() -> asio::awaitable<void> {
    self->routeMessage(message, from);
    co_return;
  };
  // Queued on the strand before anything called later.
  asio::co_spawn(strand(), std::move(body), asio::detached);
}

void TransferEngine::handleProgress(Uuid transferId, std::int64_t bytes, std::string from) {
  auto self = shared_from_this();
  auto body = [self, transferId, bytes, from]() -> asio::awaitable<void> {
    self->routeProgress(transferId, bytes, from);
    co_return;
  };
  // Uses the same strand as deliver(), so progress and messages are handled in the order they were
  // passed in.
  asio::co_spawn(strand(), std::move(body), asio::detached);
}

asio::awaitable<void> TransferEngine::sendIgnoringFailure(ControlMessage message, std::string to) {
  // Informative messages: a failed send is ignored, liveness notices a dead
  // channel.
  try {
    auto sending = node_->send(std::move(message), std::move(to));
    // The handler below takes every exception, cancellation included, so the caller carries on
    // after this either way.
    co_await std::move(sending);
  } catch (...) {
  }
}

}  // namespace vesk
