#pragma once

#include <VeskKit/Cancellation.hpp>
#include <VeskKit/Clock.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/ContactStore.hpp>
#include <VeskKit/ControlMessage.hpp>
#include <VeskKit/EventStream.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/Job.hpp>
#include <VeskKit/NodeEvent.hpp>
#include <VeskKit/ReceiveDecision.hpp>
#include <VeskKit/ReceivePolicy.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/SerializedComponent.hpp>
#include <VeskKit/SystemActivity.hpp>
#include <VeskKit/Transfer.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <VeskKit/TransferTransport.hpp>
#include <VeskKit/Uuid.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

struct TransferEngineOptions {
  // Message waits and prompt lapses sleep on its monotonic time; records
  // take its wall time. The system clock when null.
  std::shared_ptr<Clock> clock;
  // Held while any transfer moves bytes; SystemActivity::system() when null.
  std::shared_ptr<SystemActivity> systemActivity;
  // Checks files to send and measures the destination's free space; the
  // local file system when null.
  std::shared_ptr<FileManager> fileManager;
};

// Every file transfer of the device, in both directions: one record per
// transfer (its first outcome stands), published on one update stream; the
// offer, answer, progress and verdict exchanged over the peer's control
// channel; the bytes moved by the transport. Sends to contacts that are
// offline wait in the send queue until they come online.
//
// A serialized component: its operations run one at a time on its strand and
// interleave only where they wait. Make it with std::make_shared; its jobs
// (sends, receives, message-wait timers, prompt timers, queue drains) hold it
// weakly and end without effect once it is gone. It has no start or stop.
//
// Messages from peers are untrusted: a message about a transfer that peer is
// not part of, or that contradicts what the engine knows, changes nothing.
class TransferEngine : public SerializedComponent,
                       public std::enable_shared_from_this<TransferEngine> {
 public:
  // How long a sender waits for the answer to its offer, and how long an
  // offer waits for the receiving user's answer.
  static constexpr std::chrono::seconds decisionTimeout{600};
  // How long a sender waits for the receiver's verdict after the last byte.
  static constexpr std::chrono::seconds verdictTimeout{120};
  // A send queued because its connection was lost is tried again after this
  // (doubled with each attempt it has had) when the contact's control
  // channel is up by then: it may never go offline, or come back before the
  // send was queued, and so never come online again for the queue.
  static constexpr std::chrono::seconds retryDelay{5};
  // Why the machine is kept awake.
  static constexpr std::string_view activityReason = "Vesk file transfer";

  // What sendOrQueue() did.
  class SendOutcome {
   public:
    enum class Kind { sent, queued };

    // Delivered; the record is the finished transfer.
    static SendOutcome sent(Transfer transfer) { return {Kind::sent, std::move(transfer)}; }
    // Put into the send queue; the record has status queued.
    static SendOutcome queued(Transfer transfer) { return {Kind::queued, std::move(transfer)}; }

    Kind kind() const { return kind_; }
    const Transfer& transfer() const { return transfer_; }

    bool operator==(const SendOutcome&) const = default;

   private:
    SendOutcome(Kind kind, Transfer transfer) : kind_(kind), transfer_(std::move(transfer)) {}

    Kind kind_;
    Transfer transfer_;
  };

  // Stores its parts and starts nothing; never fails. `destinationDirectory`
  // is where received files go; it need not exist yet.
  TransferEngine(asio::any_io_executor executor, std::shared_ptr<TransferTransport> transport,
                 std::shared_ptr<IrohNode> node, std::shared_ptr<SendQueue> queue,
                 ReceivePolicy policy, std::shared_ptr<ContactStore> contacts,
                 std::filesystem::path destinationDirectory, TransferEngineOptions options = {});
  ~TransferEngine();

  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Every new state of every record, in order. Always the same stream, meant
  // for one consumer; the engine never finishes it.
  EventStream<Transfer> updates() const { return stream_; }

  // Every record, finished ones included, newest `startedAt` first.
  asio::awaitable<std::vector<Transfer>> active();

  // ---- Sending

  // Sends the file to a paired, connected contact under a fresh transfer id
  // and returns the finished record once the receiver's verdict is in.
  // Fails with notPaired(peer) or offline(peer) (no record made),
  // transferFailed("cannot read " + name + ": " + description) when the file
  // cannot be prepared, transferFailed("declined by the recipient") or
  // transferFailed("declined: " + reason), transferFailed("peer did not
  // respond"), transferCancelled, or the transport's error. Cancelling
  // `cancellation` cancels the send; the call still ends only with it.
  asio::awaitable<Transfer> send(std::filesystem::path fileAt, std::string to,
                                 CancellationToken cancellation = {});

  // Cancels the transfer in either direction: a running send, a receive, a
  // queued send (removed from the queue, no message), or an offer that
  // awaits the local user's answer (it stays answerable). Tells the peer.
  // Never fails; an unknown id does nothing beyond cancelling a send job.
  asio::awaitable<void> cancel(Uuid transferId);

  // ---- Called by the control plane; each takes effect, in call order,
  // before any engine operation called after it. Never fail.

  // Routes accept, decline, complete, failed and cancel from node `from`;
  // other messages and messages that match no transfer of that node are
  // dropped.
  void deliver(ControlMessage message, std::string from);
  // The receiver's count of bytes it holds, for an active outgoing transfer
  // to that node; a count that goes backwards or beyond the size is dropped.
  void handleProgress(Uuid transferId, std::int64_t bytes, std::string from);
  // An offer from node `from`: judged by the receive policy; returns the
  // incomingTransfer event to publish when the user must decide.
  asio::awaitable<std::optional<NodeEvent>> handleOffer(TransferOffer offer, std::string from);
  // A paired contact came online: its queued sends are attempted, one drain
  // at a time per contact.
  void peerCameOnline(std::string nodeId);

  // ---- Receiving

  // What an offer from `from` would get now; changes nothing.
  asio::awaitable<ReceiveDecision> decide(TransferOffer offer, std::string from);
  // The user's answer to a prompted offer; an id that is not pending does
  // nothing.
  asio::awaitable<void> respond(Uuid to, bool accept);
  // Records of offers awaiting the user's answer, oldest first.
  asio::awaitable<std::vector<Transfer>> awaitingAnswer();
  asio::awaitable<bool> isAwaitingAnswer(Uuid transferId);
  // A negative count is stored as 0.
  asio::awaitable<void> setDefaultAutoAcceptBytes(std::int64_t bytes);
  asio::awaitable<ReceivePolicy> policy();

  // ---- Queued sends

  // Sends at once when the contact is connected; queues when it is not, or
  // when the attempt failed for want of the peer (offline, transport, "peer
  // did not respond"). Fails with notPaired(to), transferFailed("cannot read
  // " + name), transferFailed(name + " is a folder; only files can be
  // sent"), the direct attempt's other errors, or the queue's storage error.
  asio::awaitable<SendOutcome> sendOrQueue(std::filesystem::path fileAt, std::string to,
                                           Uuid transferId, CancellationToken cancellation = {});
  // Publishes a queued record for every queue entry without a record.
  asio::awaitable<void> restoreQueued();
  // Removes every queued send to that contact and marks each cancelled;
  // running sends are not touched.
  asio::awaitable<void> dropQueued(std::string nodeId);

  const std::filesystem::path& destinationDirectory() const { return destinationDirectory_; }

 private:
  struct Waiter {
    std::string nodeId;
    Completion<ControlMessage> continuation;
    std::uint64_t serial = 0;  // tells a waiter from a later one for the same id
  };
  struct SendTask {
    Job job;
    Completion<Transfer> result;
    std::uint64_t serial = 0;
  };
  struct ReceiveTask {
    Job job;
    std::uint64_t serial = 0;  // tells a job from a successor under the same id
    // The sender offered the same id again: this attempt is over for it, and
    // what the job still reports or concludes belongs to nobody.
    bool superseded = false;
  };
  struct PendingPrompt {
    TransferOffer offer;
    std::string from;
    std::uint64_t serial = 0;  // tells the prompt's lapse from a later offer's
  };

  // Strand-only: record updates.
  void publish(Transfer transfer);
  void setStatus(TransferStatus status, const Uuid& transferId);
  void forceStatus(TransferStatus status, const Uuid& transferId);
  void recordProgress(std::int64_t bytes, const Uuid& transferId);
  void beginActivity();
  void endActivity();

  // Strand-only: sending (TransferEngineSend.cpp).
  asio::awaitable<Transfer> runSend(std::filesystem::path fileAt, std::string to, Uuid transferId,
                                    CancellationToken cancellation);
  asio::awaitable<Transfer> runSendJob(std::filesystem::path fileAt, std::string to,
                                       Uuid transferId, CancellationToken cancellation);
  asio::awaitable<ControlMessage> nextMessage(Uuid transferId, std::string from, Duration within,
                                              CancellationToken cancellation);
  void expireWaiter(const Uuid& transferId, std::uint64_t serial);
  void routeMessage(const ControlMessage& message, const std::string& from);
  void routeProgress(const Uuid& transferId, std::int64_t bytes, const std::string& from);

  // Strand-only: receiving (TransferEngineReceive.cpp).
  asio::awaitable<ReceiveDecision> decision(const TransferOffer& offer, const std::string& from);
  void startReceive(const TransferOffer& offer, const std::string& from);
  void finishReceive(const Uuid& transferId, std::uint64_t serial);
  // Whether the receive job `serial` is still the one the sender waits on.
  bool isCurrentReceive(const Uuid& transferId, std::uint64_t serial) const;
  // Ends a running receive of the id that its sender has just offered again;
  // whether there was one.
  bool supersedeReceive(const Uuid& transferId);
  static asio::awaitable<void> receiveJob(std::weak_ptr<TransferEngine> engine,
                                          std::vector<Job> predecessors, TransferOffer offer,
                                          std::string from, std::uint64_t serial,
                                          CancellationToken cancellation);
  std::filesystem::path measuredDirectory() const;

  // Strand-only: queued sends (TransferEngineQueue.cpp).
  Transfer queuedTransfer(const SendQueue::Entry& entry) const;
  asio::awaitable<void> drainQueue(std::string nodeId);
  // After retryDelay for a send with `attempts` behind it, drains the
  // contact's queue if its control channel is up.
  void retryLater(std::string nodeId, std::int64_t attempts);

  WallTime wallNow() const { return clock_->wallNow(); }
  asio::awaitable<void> sendIgnoringFailure(ControlMessage message, std::string to);
  // Runs `work` off the strand (on the plain executor) and waits for it.
  template <class T>
  asio::awaitable<T> outside(asio::awaitable<T> work) {
    auto running = asio::co_spawn(executor_, std::move(work), asio::use_awaitable);
    co_return co_await std::move(running);
  }
  // serialized() for results without a default value, which co_spawn needs.
  template <class T, class Body>
  asio::awaitable<T> inside(Body body) {
    auto wrapped = [body = std::move(body)]() mutable -> asio::awaitable<std::optional<T>> {
      auto work = body();
      co_return co_await std::move(work);
    };
    auto running = serialized(std::move(wrapped));
    auto result = co_await std::move(running);
    co_return std::move(*result);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<TransferTransport> transport_;
  std::shared_ptr<IrohNode> node_;
  std::shared_ptr<SendQueue> queue_;
  ReceivePolicy policy_;
  std::shared_ptr<ContactStore> contacts_;
  std::filesystem::path destinationDirectory_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SystemActivity> systemActivity_;
  std::shared_ptr<FileManager> fileManager_;

  // Touched only on the strand.
  std::map<Uuid, Transfer> transfers_;
  std::map<Uuid, ReceiveTask> tasks_;
  std::map<Uuid, SendTask> sendTasks_;
  std::map<std::string, Uuid> receivingByHash_;
  std::map<Uuid, PendingPrompt> pendingPrompts_;
  std::map<Uuid, Waiter> waiters_;
  std::map<Uuid, ControlMessage> inbox_;
  // Sends that offered their id before and may offer it again: the
  // receiver's verdict on the earlier attempt may precede its next answer.
  std::set<Uuid> offered_;
  std::unique_ptr<SystemActivity::Handle> activity_;
  std::set<std::string> draining_;
  // Lapses of prompts: never cancelled while the engine lives, so that an
  // answered prompt's lapse still runs its course; woken when it goes.
  std::vector<Job> promptLapses_;
  // Retries of sends queued after a lost connection; cancelled when it goes.
  std::vector<Job> retries_;
  std::int64_t activeCount_ = 0;
  std::uint64_t nextSerial_ = 0;

  EventStream<Transfer> stream_;
};

}  // namespace vesk
