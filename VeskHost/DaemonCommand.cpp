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
}

int DaemonCommand::run(const HostOptions& options) {
  if (underSystemd()) Logger::shared().setSink(std::make_shared<SystemLogSink>("vesk"));

  // Every thread started from here on inherits the mask, so the signals
  // reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Runtime runtime;
  DaemonSettings settings;
  settings.stateDirectory = options.resolvedStateDirectory();
  if (destination_) settings.destination = std::filesystem::absolute(*destination_);
  settings.label = label_;
  settings.owner = owner_;
  settings.bind = bind_;
  Daemon daemon(runtime, settings);
  daemon.start();

  int received = 0;
  sigwait(&signals, &received);
  Logger::shared().log(LogLevel::notice,
                       received == SIGINT ? "vesk daemon: interrupted" : "vesk daemon: terminated");
  daemon.stop();
  runtime.stop();
  return 0;
}

}  // namespace vesk::host
