/*
 * Runs the service and the control server as one daemon and logs what happens. start() takes the
 * control socket, starts the service, then spawns two coroutines: followTransfers() passes changed
 * records to the backend and the log, and followEvents() logs node events and hands incoming
 * offers to the notifier if there is one. Both read until their stream ends or stopping_ is
 * cancelled, then signal completion. stop() depends on that: it closes the socket, cancels, waits
 * for both signals and only then shuts the service down.
 */
#include <VeskHost/ControlSocket.hpp>
#include <VeskHost/Daemon.hpp>
#include <VeskHost/Formatting.hpp>
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/Logger.hpp>
#include <VeskKit/VeskConfiguration.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace vesk::host {

namespace {

void say(LogLevel level, const std::string& line) { Logger::shared().log(level, line); }

}  // namespace

Daemon::Daemon(Runtime& runtime, DaemonSettings settings)
    : runtime_(runtime), settings_(std::move(settings)) {}

// stop() returns at once if start() never got as far as setting started_, so a daemon that failed
// to start is not stopped a second time.
Daemon::~Daemon() { stop(); }

void Daemon::start() {
  auto configuration = VeskConfiguration::app(settings_.label, settings_.owner);
  configuration.stateDirectory = settings_.stateDirectory;
  if (settings_.destination) configuration.destinationDirectory = *settings_.destination;
  VeskServiceOptions options;
  options.bindAddr = settings_.bind;
  options.pools = runtime_.pools();
  settings_.network.applyTo(options.node.endpoint);
  // The DHT's routing table survives a restart: the node rejoins through
  // the nodes it knew, where the bootstrap nodes may be slow or gone.
  options.node.endpoint.dhtStatePath = (settings_.stateDirectory / dhtStateFile).string();
  options.node.bind = settings_.bindEndpoint;

  // The socket first: a second daemon for the same state directory stops
  // here, before it binds or touches any file of the first.
  auto location = ControlSocket::forStateDirectory(settings_.stateDirectory);
  // Constructed before the lock is taken, since the backend and through it the server are built on
  // it, but started only after server_->start() has succeeded.
  service_ = std::make_shared<VeskService>(runtime_.executor(), configuration, nullptr, options);
  backend_ = std::make_shared<ServiceBackend>(runtime_.executor(), service_);
  server_ = std::make_shared<ControlServer>(runtime_.executor(), backend_, location);
  server_->start();
  try {
    runtime_.blockOn(service_->start());
  } catch (...) {
    // started_ is still false, so the destructor would not clean up; the server and the service
    // are taken down here before the exception goes on.
    server_->stop();
    runtime_.blockOn(service_->shutdown());
    throw;
  }
  started_ = true;

  if (settings_.notifications) {
    auto engine = service_->transfers();
    auto executor = runtime_.executor();
    // The callback holds the engine and the executor themselves, not `this`, so an answer that
    // comes late does not reach into a destroyed Daemon.
    notifier_ =
        OfferNotifier::connect([engine, executor](const Uuid& id, OfferNotifier::Answer answer) {
          bool accept = answer == OfferNotifier::Answer::accept;
          asio::co_spawn(executor, engine->respond(id, accept), asio::detached);
        });
  }
  asio::co_spawn(runtime_.executor(), followTransfers(), asio::detached);
  asio::co_spawn(runtime_.executor(), followEvents(), asio::detached);

  auto addresses = runtime_.blockOn(service_->node()->localAddresses());
  std::string listening;
  for (const auto& address : addresses) listening += (listening.empty() ? "" : " ") + address;
  say(LogLevel::notice, "vesk daemon: node " + service_->nodeId() + " (" + configuration.label +
                            ", " + configuration.owner + ") on " + listening);
  say(LogLevel::info, "state in " + configuration.stateDirectory.string() + ", files go to " +
                          configuration.destinationDirectory.string() + ", control socket " +
                          location.socket.string());
  say(LogLevel::info, "beyond the local network: " + settings_.network.describe());
}

void Daemon::stop() {
  if (!started_) return;
  started_ = false;
  // The order matters: first the clients are cut off, then the two followers are cancelled and
  // waited for, as they use backend_, service_ and notifier_, and the service goes last.
  server_->stop();
  backend_->finish();
  stopping_.cancel();
  runtime_.blockOn(transfersFollowed_.wait());
  runtime_.blockOn(eventsFollowed_.wait());
  notifier_.reset();
  runtime_.blockOn(service_->shutdown());
  say(LogLevel::notice, "vesk daemon: stopped");
}

asio::awaitable<void> Daemon::followTransfers() {
  auto updates = service_->transfers()->updates();
  try {
    while (auto record = co_await updates.next(stopping_.token())) {
      backend_->transferChanged(*record);
      co_await logTransfer(*record);
    }
  } catch (const CancellationError&) {
  }
  // stop() blocks on this signal, so the end of the stream and a cancellation must both lead here.
  transfersFollowed_.complete();
}

asio::awaitable<void> Daemon::followEvents() {
  auto events = service_->control()->events();
  try {
    while (auto event = co_await events.next(stopping_.token())) co_await logEvent(*event);
  } catch (const CancellationError&) {
  }
  eventsFollowed_.complete();
}

// Logs a record when its status kind differs from the last one logged, and of repeated active
// records just the first progress and a restart. Active at 0, 4096, 8192 and then 0 again gives
// "active from byte 0", "first progress at byte 4096", nothing, and "active from byte 0". `record`
// refers to the caller's loop variable, which stays alive across the suspension because the caller
// awaits this call.
asio::awaitable<void> Daemon::logTransfer(const Transfer& record) {
  auto kind = record.status().kind();
  auto previous = logged_.find(record.id());
  bool again = previous != logged_.end() && previous->second == kind;
  // Of the progress only the first report is logged: where the bytes stood
  // when they began to move shows whether a transfer resumed.
  // Back at byte 0 after bytes moved, the record is the sender's next
  // attempt: logged as a start, and its first progress again.
  bool restarted = again && kind == TransferStatus::Kind::active &&
                   record.status().bytesTransferred() == 0 &&
                   progressLogged_.erase(record.id()) > 0;
  // insert() comes last in the chain so that only an active record with bytes moved is marked. Its
  // `second` is true just the first time, until a restart erases the id.
  bool firstProgress = again && kind == TransferStatus::Kind::active &&
                       record.status().bytesTransferred() > 0 &&
                       progressLogged_.insert(record.id()).second;
  if (again && !firstProgress && !restarted) co_return;
  logged_[record.id()] = kind;
  // An offer that was put to the user and is now decided needs no prompt.
  if (notifier_ && previous != logged_.end() && previous->second == TransferStatus::Kind::offered &&
      record.direction() == TransferDirection::receiving) {
    notifier_->withdraw(record.id());
  }
  auto peer = co_await backend_->nameOf(record.peerNodeId());
  bool sending = record.direction() == TransferDirection::sending;
  std::string line = std::string(sending ? "sending " : "receiving ") + record.offer().name +
                     (sending ? " to " : " from ") + peer + " [" + record.id().toString() + "]: ";
  const auto& status = record.status();
  switch (kind) {
    case TransferStatus::Kind::active:
      line += std::string(firstProgress ? "first progress at byte " : "active from byte ") +
              std::to_string(status.bytesTransferred()) + " of " +
              std::to_string(record.offer().size);
      break;
    case TransferStatus::Kind::completed:
      line += "completed";
      if (status.url()) line += ", saved as " + status.url()->string();
      break;
    case TransferStatus::Kind::declined:
    case TransferStatus::Kind::failed:
      line += std::string(caseName(kind)) + ": " + status.reason();
      break;
    // The remaining kinds have no detail to add, so the name of the case is the whole message.
    default:
      line += caseName(kind);
  }
  say(kind == TransferStatus::Kind::failed ? LogLevel::error : LogLevel::info, line);
}

asio::awaitable<void> Daemon::logEvent(const NodeEvent& event) {
  // as() gives null unless the event is of the type asked for, so at most one branch runs, and an
  // event of a type not listed here leaves no log line.
  if (const auto* presence = event.as<NodeEvent::Presence>()) {
    auto name = co_await backend_->nameOf(presence->nodeId);
    say(LogLevel::info, presence->online
                            ? "online: " + name + " (" + std::string(rawValue(presence->path)) + ")"
                            : "offline: " + name);
  } else if (const auto* offer = event.as<NodeEvent::IncomingTransfer>()) {
    auto name = co_await backend_->nameOf(offer->from);
    auto id = offer->offer.transferId.toString();
    // The line carries the full transfer id inside both commands, so the user can answer from the
    // log even when notifier_ is null.
    say(LogLevel::notice,
        "offer from " + name + ": " + offer->offer.name + " (" + formatBytes(offer->offer.size) +
            ") waits for your answer: vesk accept " + id + " / vesk decline " + id);
    if (notifier_) {
      notifier_->notify({offer->offer.transferId, name, offer->offer.name, offer->offer.size});
    }
  } else if (const auto* paired = event.as<NodeEvent::Paired>()) {
    say(LogLevel::notice,
        "paired with " + paired->label + " (" + shortNodeId(paired->nodeId) + ")");
  } else if (const auto* error = event.as<NodeEvent::Error>()) {
    say(LogLevel::error, "error: " + errorText(error->error));
  }
}

}  // namespace vesk::host
