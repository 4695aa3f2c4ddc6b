/*
 * Adapts a node to the TransferStreams interface: of() wraps the node, and both operations forward
 * to it and hand back its result or exception unchanged.
 */
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/StreamTransport.hpp>

namespace vesk {

namespace {

// IrohNode as the transport's source of streams.
class NodeTransferStreams final : public TransferStreams {
 public:
  explicit NodeTransferStreams(std::shared_ptr<IrohNode> node) : node_(std::move(node)) {}

  asio::awaitable<std::shared_ptr<TransferChannel>> openTransfer(std::string to,
                                                                 TransferHeader header) override {
    // The body starts only when awaited and reads node_ then, so this object must outlive the
    // awaitable. The parameters live in this coroutine's frame until the node's operation ends.
    auto opening = node_->openTransfer(std::move(to), header);
    co_return co_await std::move(opening);
  }

  asio::awaitable<Incoming> expectTransfer(Uuid transferId, std::string from, Duration timeout,
                                           CancellationToken cancellation,
                                           Completion<void> registered) override {
    auto waiting =
        node_->expectTransfer(transferId, std::move(from), timeout, cancellation, registered);
    co_return co_await std::move(waiting);
  }

 private:
  std::shared_ptr<IrohNode> node_;
};

}  // namespace

std::shared_ptr<TransferStreams> TransferStreams::of(std::shared_ptr<IrohNode> node) {
  return std::make_shared<NodeTransferStreams>(std::move(node));
}

}  // namespace vesk
