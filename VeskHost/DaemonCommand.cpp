/*
 * Registers the daemon's command-line options, merges them with the configuration file, and hosts
 * a Daemon in the foreground until SIGINT or SIGTERM. addOptions() must come first, since parsing
 * fills the members it binds and networkSettings() reads the three flag pointers it stores. run()
 * then works in a fixed order: log sink, signal mask, runtime, settings, daemon. It waits for a
 * signal and takes daemon and runtime down in reverse order.
 */
#include <pthread.h>

#include <VeskHost/Daemon.hpp>
#include <VeskHost/DaemonCommand.hpp>
#include <VeskKit/Logger.hpp>
#include <csignal>
#include <cstdlib>

namespace vesk::host {

namespace {

// systemd sets these for the services it starts; their stderr then goes to
// the journal anyway, but the journal's own fields keep the levels.
bool underSystemd() { return std::getenv("JOURNAL_STREAM") || std::getenv("INVOCATION_ID"); }

}  // namespace

void DaemonCommand::addOptions(CLI::App& command) {
  command.add_option("--destination", destination_,
                     "Directory for received files (default: Vesk in your download directory)");
  command.add_option("--label", label_, "This device's name, shown to peers (default: host name)");
  command.add_option("--owner", owner_, "Your name, shown to peers (default: your given name)");
  command.add_option("--bind", bind_,
                     "ADDR:PORT for the node's UDP endpoint (default: any address, a free port)");
  command.add_option("--config", config_,
                     "Configuration file of the servers beyond the local network (default: " +
                         std::string(NetworkConfig::fileName) +
                         " in the state directory, when there is one)");
  command.add_option("--turn", network_.turn,
                     "[USER@]HOST[:PORT] of a TURN relay server (repeatable; replaces the "
                     "file's list; port 3478 unless given). The password is read from "
                     "--turn-password-file, else from $" +
                         std::string(NetworkConfig::turnPasswordVariable));
  command.add_option("--turn-password-file", turnPasswordFile_,
                     "File (yours alone, mode 600) whose first line is the --turn password");
  command.add_option("--stun", network_.stun,
                     "HOST[:PORT] of a STUN server (repeatable; replaces the file's list)");
  command.add_option("--dht-bootstrap", network_.dhtBootstrap,
                     "HOST:PORT of a Mainline DHT node to join through (repeatable; replaces "
                     "the file's list; none: no DHT)");
  command.add_option("--dht-port", network_.dhtPort, "UDP port of the DHT (default: any)");
  // relay_ starts as true, so its value alone cannot show whether the user gave the flag. The
  // option pointer is kept so that networkSettings() can ask for its count; the same goes for the
  // two flags below.
  relayFlag_ = command.add_flag("--relay,!--no-relay", relay_,
                                "Relay through the TURN servers when no direct path works (on)");
  globalDiscoveryFlag_ =
      command.add_flag("--global-discovery,!--no-global-discovery", globalDiscovery_,
                       "Publish and look up addresses on the DHT (on)");
  portMappingFlag_ = command.add_flag("--port-mapping,!--no-port-mapping", portMapping_,
                                      "Ask the router for a port mapping (UPnP IGD, NAT-PMP) (on)");
}

// The values that CLI11 bound straight into network_ are copied first, and the remaining options
// are added to the copy, so the member itself stays as parsed.
NetworkConfig DaemonCommand::networkSettings(const std::filesystem::path& stateDirectory) {
  auto environment = processEnvironment();
  auto file = config_ ? std::filesystem::path(*config_)
                      : stateDirectory / std::string(NetworkConfig::fileName);
  auto overrides = network_;
  if (turnPasswordFile_) overrides.turnPasswordFile = *turnPasswordFile_;
  // Either spelling counts: --no-relay raises the count and stores false. With neither given the
  // override stays unset and the file's value stands.
  if (relayFlag_->count() > 0) overrides.relay = relay_;
  if (globalDiscoveryFlag_->count() > 0) overrides.globalDiscovery = globalDiscovery_;
  if (portMappingFlag_->count() > 0) overrides.portMapping = portMapping_;
  // The second argument makes a missing file an error only when --config named it; the default
  // file in the state directory may be absent.
  return NetworkConfig::load(file, config_.has_value(), environment)
      .overriddenBy(overrides, environment);
}

int DaemonCommand::run(const HostOptions& options) {
  if (underSystemd()) Logger::shared().setSink(std::make_shared<SystemLogSink>("vesk"));

  // Every thread started from here on inherits the mask, so the signals
  // reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A blocked signal stays pending, so a Ctrl-C that arrives while the daemon is still starting is
  // not lost: the sigwait below picks it up and the normal shutdown follows.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Runtime runtime;
  DaemonSettings settings;
  settings.stateDirectory = options.resolvedStateDirectory();
  // Resolved against the directory the command was started in, so the setting no longer depends on
  // the working directory.
  if (destination_) settings.destination = std::filesystem::absolute(*destination_);
  settings.label = label_;
  settings.owner = owner_;
  settings.bind = bind_;
  settings.network = networkSettings(settings.stateDirectory);
  Daemon daemon(runtime, settings);
  // An exception from here leaves run() before the wait. The daemon is destroyed before the
  // runtime it refers to, because it was declared later.
  daemon.start();

  int received = 0;
  sigwait(&signals, &received);
  Logger::shared().log(LogLevel::notice,
                       received == SIGINT ? "vesk daemon: interrupted" : "vesk daemon: terminated");
  // The daemon's shutdown comes first because the daemon holds a reference to the runtime and must
  // still find it running.
  daemon.stop();
  runtime.stop();
  return 0;
}

}  // namespace vesk::host
