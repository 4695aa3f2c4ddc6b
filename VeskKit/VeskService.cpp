/*
 * Wires the framework's components into one object and runs them in dependency order. Construction
 * resolves the identity first, then passes the same node, contact store and send queue to the
 * components that share them. start() fills the stores from disk before it brings up the node and
 * the control plane, and shutdown() takes those two down in reverse.
 */
#include <VeskKit/ALPN.hpp>
#include <VeskKit/FileIdentityStore.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/IdentityManager.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/VeskService.hpp>
#include <stdexcept>

namespace vesk {

namespace {

NodeIdentity loadOrCreateIdentity(const VeskConfiguration& configuration,
                                  std::shared_ptr<IdentityStore> store) {
  // A store supplied by the caller takes precedence, and the state directory is then not used
  // here.
  if (!store) store = std::make_shared<FileIdentityStore>(configuration.stateDirectory);
  return IdentityManager(std::move(store)).loadOrCreate();
}

std::shared_ptr<TransferTransport> makeTransport(const VeskConfiguration& configuration,
                                                 std::shared_ptr<IrohNode> node,
                                                 std::shared_ptr<TransferPools> pools) {
  std::shared_ptr<TransferTransport> transport;
  if (configuration.makeTransport) {
    transport = configuration.makeTransport(std::move(node));
  } else {
    transport =
        std::make_shared<StreamTransport>(std::move(node), FilenameSanitizer(), std::move(pools));
  }
  // Only a custom factory can return null; throwing here stops construction before an engine is
  // built on it.
  if (!transport)
    throw std::invalid_argument("the configuration's makeTransport made no transport");
  return transport;
}

}  // namespace

// Initialisers run in field declaration order, so later ones read configuration_ and identity_,
// not the moved-from parameter. options.pools is copied to each user because several components
// share it; the other options are moved, each into its single user.
VeskService::VeskService(asio::any_io_executor executor, VeskConfiguration configuration,
                         std::shared_ptr<IdentityStore> identityStore, VeskServiceOptions options)
    : configuration_(std::move(configuration)),
      identity_(loadOrCreateIdentity(configuration_, std::move(identityStore))),
      node_(std::make_shared<IrohNode>(executor, identity_,
                                       std::vector<std::string>(ALPN::all.begin(), ALPN::all.end()),
                                       std::move(options.bindAddr), std::move(options.node))),
      contacts_(std::make_shared<ContactStore>(executor, configuration_.contactsFile(),
                                               std::make_shared<LocalFileManager>(), nullptr,
                                               options.pools)),
      presence_(std::make_shared<PresenceMonitor>(executor)),
      sendQueue_(std::make_shared<SendQueue>(executor, configuration_.sendQueueFile(),
                                             std::make_shared<LocalFileManager>(), options.pools)),
      transfers_(std::make_shared<TransferEngine>(
          executor, makeTransport(configuration_, node_, options.pools), node_, sendQueue_,
          configuration_.policy, contacts_, configuration_.destinationDirectory,
          std::move(options.transfers))),
      control_(std::make_shared<ControlPlane>(
          executor, node_, contacts_, presence_, transfers_, configuration_.label,
          configuration_.owner, configuration_.liveness, std::move(options.controlClock))) {}

asio::awaitable<void> VeskService::start() {
  co_await contacts_->load();
  co_await sendQueue_->load();
  LocalFileManager().createDirectories(configuration_.destinationDirectory);
  co_await node_->start();
  // By now the contacts are loaded and the node has started. Queued sends come last, since they
  // need the loaded queue.
  control_->run();
  co_await transfers_->restoreQueued();
}

asio::awaitable<void> VeskService::shutdown() {
  // Stopped first, while the node it works on is still up.
  control_->stop();
  co_await node_->shutdown();
}

}  // namespace vesk
