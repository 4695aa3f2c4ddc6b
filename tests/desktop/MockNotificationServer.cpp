/*
 * Runs a private D-Bus daemon and a Python mock of the notification service as child processes,
 * records the calls the mock receives and makes it emit signals. The constructor needs the bus's
 * address before it can connect or start the server, so the steps run in that order and an early
 * failure leaves started() false. Callbacks arrive on the object's own main context, which
 * iterateUntil and the destructor turn on the calling thread, so the recorded calls need no lock.
 * Create and destroy the object on one thread, since the context is that thread's default
 * meanwhile.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <desktop/MockNotificationServer.hpp>
#include <functional>

extern char** environ;

namespace vesk::host {

namespace {

// Returns the child's pid, or -1 when it could not be started. The vectors are taken by value
// because argv and envp point into their strings, which must stay alive and writable until
// posix_spawnp returns.
pid_t spawn(std::vector<std::string> arguments, std::vector<std::string> extraEnvironment,
            int stdoutTo = -1) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : extraEnvironment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made by dup2 lacks the close-on-exec flag, so a descriptor opened with O_CLOEXEC
  // still serves as the child's output.
  if (stdoutTo >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutTo, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  // The guard matters: kill() with 0 or -1 would signal a whole process group or nearly all of the
  // user's processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

MockNotificationServer::MockNotificationServer() : context_(g_main_context_new()) {
  // GLib delivers D-Bus signals to the context that is the thread's default at the time of
  // subscribing, so this comes before any subscription.
  g_main_context_push_thread_default(context_);
  int out[2];
  if (::pipe(out) != 0) return;
  bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, {}, out[1]);
  ::close(out[1]);
  // The address is the first line the bus prints.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  if (bus_ < 0 || address_.empty()) return;

  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!connection_) return;
  g_dbus_connection_signal_subscribe(connection_, nullptr, "org.freedesktop.DBus.Mock",
                                     "MethodCalled", "/org/freedesktop/Notifications", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE,
                                     &MockNotificationServer::methodCalled, this, nullptr);
  // There is no handler for the name vanishing, so serverOwnsName_ stays true once set.
  auto watch = g_bus_watch_name_on_connection(
      connection_, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        *static_cast<bool*>(data) = true;
      },
      nullptr, &serverOwnsName_, nullptr);
  // Debian's Python, which has the package, whatever else is on PATH.
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  server_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"},
                  {"DBUS_SESSION_BUS_ADDRESS=" + address_}, quiet);
  if (quiet >= 0) ::close(quiet);
  if (server_ >= 0) {
    // Watching the child ends the wait early when Python or its module is missing, instead of
    // after the full 60 seconds.
    bool exited = false;
    auto* child = g_child_watch_source_new(server_);
    g_source_set_callback(
        child, G_SOURCE_FUNC(+[](GPid, gint, gpointer data) { *static_cast<bool*>(data) = true; }),
        &exited, nullptr);
    g_source_attach(child, context_);
    iterateUntil(std::chrono::seconds(60), [&] { return serverOwnsName_ || exited; });
    // The source writes to the local `exited`, so it has to go before that variable does.
    g_source_destroy(child);
    g_source_unref(child);
    // The child watch has already reaped the process, so stop() must not signal or wait for that
    // pid again.
    if (exited) server_ = -1;
  }
  g_bus_unwatch_name(watch);
}

MockNotificationServer::~MockNotificationServer() {
  // The connection is closed and the queued callbacks are run while the object is still whole, and
  // the context goes last because the steps before it use it.
  stop(server_);
  calls_.clear();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  stop(bus_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

bool MockNotificationServer::iterateUntil(std::chrono::seconds timeout,
                                          const std::function<bool()>& done) {
  // The timer is a source on the same context, so it wakes the blocking iteration even when no
  // D-Bus traffic comes.
  bool timedOut = false;
  auto* timer = g_timeout_source_new_seconds(guint(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  g_source_attach(timer, context_);
  while (!done() && !timedOut) g_main_context_iteration(context_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  // Asks once more, so a condition met in the same turn as the timeout counts as success.
  return done();
}

void MockNotificationServer::methodCalled(GDBusConnection*, const gchar*, const gchar*,
                                          const gchar*, const gchar*, GVariant* parameters,
                                          gpointer data) {
  auto& self = *static_cast<MockNotificationServer*>(data);
  const gchar* method = nullptr;
  GVariant* args = nullptr;
  // "&s" borrows the name from `parameters`, whereas "@av" gives a reference that must be
  // released.
  g_variant_get(parameters, "(&s@av)", &method, &args);
  // "av" to a tuple of the values themselves.
  std::vector<GVariant*> values;
  GVariantIter iter;
  g_variant_iter_init(&iter, args);
  for (GVariant* boxed; (boxed = g_variant_iter_next_value(&iter));) {
    values.push_back(g_variant_get_variant(boxed));
    g_variant_unref(boxed);
  }
  g_variant_unref(args);
  // The tuple holds its own references to the values, so ours are dropped next. Sinking the
  // floating reference gives the shared pointer one to release.
  auto* tuple = g_variant_ref_sink(g_variant_new_tuple(values.data(), values.size()));
  for (auto* v : values) g_variant_unref(v);
  self.calls_.push_back({method, std::shared_ptr<GVariant>(tuple, g_variant_unref)});
}

MockNotificationServer::Call MockNotificationServer::nextCall(std::chrono::seconds timeout) {
  if (!iterateUntil(timeout, [&] { return !calls_.empty(); })) return {"", nullptr};
  auto call = calls_.front();
  calls_.erase(calls_.begin());
  return call;
}

void MockNotificationServer::stopBus() {
  stop(bus_);
  // Keeps the destructor from stopping a process that was already reaped.
  bus_ = -1;
}

// The mock wants its arguments as an array of variants, so the tuple is unpacked: (1, "accept")
// becomes two boxed values.
void MockNotificationServer::emit(const char* name, const char* signature, GVariant* args) {
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE("av"));
  for (gsize i = 0; i < g_variant_n_children(args); ++i) {
    GVariant* child = g_variant_get_child_value(args, i);
    g_variant_builder_add(&values, "v", child);
    g_variant_unref(child);
  }
  // Consumes a floating `args`, so callers can pass the result of g_variant_new directly.
  g_variant_unref(g_variant_ref_sink(args));
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sssav)", "org.freedesktop.Notifications", name, signature, &values), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace vesk::host
