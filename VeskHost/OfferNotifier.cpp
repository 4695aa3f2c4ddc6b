/*
 * Shows incoming offers as desktop notifications over D-Bus and reports the button the user
 * presses. The public notify() and withdraw() queue a job through State::invoke(); it runs on one
 * dedicated thread, whose GLib main context also delivers the bus replies and signals, so the sets
 * and the map need no lock. An offer moves from pending_ to shown_ when the Notify reply brings
 * its notification id, and leaves once it is answered, closed or withdrawn. State::start() must
 * succeed before jobs are queued, because they use connection_ without checking it.
 */
#include <gio/gio.h>
#include <sys/stat.h>

#include <VeskHost/OfferNotifier.hpp>
#include <VeskKit/Logger.hpp>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace vesk::host {

namespace {

constexpr const char* busName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";

// The session bus of the environment. GLib's own lookup would, without one,
// autolaunch a bus of its own, which a daemon must not do.
std::string sessionBusAddress() {
  // A non-empty variable wins and is passed on unparsed; the runtime directory is looked at only
  // without it. An empty result means that there is no bus to try.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  // Bus addresses reserve characters such as commas and semicolons, so the path is escaped before
  // it is joined. A runtime directory of /run/user/1000 gives unix:path=/run/user/1000/bus.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

std::string escapedMarkup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), gssize(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// A negative size counts as 0, since the cast to unsigned would otherwise turn it into a huge
// number. 1234 reads as 1.2 kB.
std::string sizeText(std::int64_t size) {
  gchar* text = g_format_size(guint64(size < 0 ? 0 : size));
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

// Everything here but the constructor's arguments is touched only on the
// notifier's thread, which owns `context`.
class OfferNotifier::State {
 public:
  explicit State(OnAnswer onAnswer)
      : onAnswer_(std::move(onAnswer)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancellable_(g_cancellable_new()) {}

  // Must run on a thread other than the notifier's, because it joins that thread. The context is
  // freed last, as the loop and the callbacks still to be dispatched depend on it.
  ~State() {
    if (thread_.joinable()) {
      invoke([this] { stopOnThread(); });
      thread_.join();
    }
    // Replies cancelled on the way out are dispatched here, so that they free
    // what they hold.
    g_main_context_push_thread_default(context_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (connection_) g_object_unref(connection_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Connects on the notifier's thread; false when the bus cannot be reached.
  bool start(const std::string& address) {
    // The caller blocks until the connection attempt is over, so connection_ is set before
    // connect() hands out a notifier that could queue work.
    std::promise<bool> connected;
    auto result = connected.get_future();
    thread_ = std::thread([this, address, &connected] {
      // GDBus delivers replies and signals to the context that is the thread's default when a call
      // or subscription is made, so this has to come before connecting.
      g_main_context_push_thread_default(context_);
      connected.set_value(connectOnThread(address));
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    if (result.get()) return true;
    // The thread enters its loop even after a failed connection. Quitting through a queued job
    // works whichever side is faster; a direct quit before the loop runs would be lost.
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    return false;
  }

  template <class F>
  void invoke(F work) {
    // The job lives on the heap because it outlasts this call. GLib's destroy callback deletes it,
    // whether it ran or its source was dropped.
    auto* job = new F(std::move(work));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<F*>(data); });
  }

  void notify(const Offer& offer) {
    // A transfer that is awaiting its id or already on screen is not raised a second time.
    if (stopping_ || shown(offer.transferId)) return;
    pending_.insert(offer.transferId);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The strings form pairs of action key and button label. The lower-case key is what
    // signalled() gets back and compares.
    for (const char* text : {"accept", "Accept", "decline", "Decline"}) {
      g_variant_builder_add(&actions, "s", text);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("transfer"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("vesk"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));

    auto summary = "Receive a file from " + offer.from + "?";
    auto body = escapedMarkup(offer.fileName) + " (" + sizeText(offer.size) + ")";
    // Never expires on its own: the daemon withdraws it when the offer lapses.
    auto* parameters = g_variant_new("(susssasa{sv}i)", "Vesk", guint32(0), "document-save",
                                     summary.c_str(), body.c_str(), &actions, &hints, gint32(0));
    // Owned by the pending call; notified() takes it over and frees it, also when the call fails
    // or is cancelled.
    auto* call = new Call{this, offer.transferId};
    g_dbus_connection_call(connection_, busName, objectPath, interfaceName, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           &State::notified, call);
  }

  void withdraw(const Uuid& transferId) {
    // Without a reply there is no id to close yet, so the withdrawal is only noted and notified()
    // acts on it. If the reply then brings id 7, it closes 7 at once.
    if (pending_.erase(transferId)) {
      withdrawnPending_.insert(transferId);
      return;
    }
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
      if (it->second == transferId) {
        close(it->first);
        shown_.erase(it);
        return;
      }
    }
  }

 private:
  struct Call {
    State* state;
    Uuid transferId;
  };

  bool shown(const Uuid& transferId) const {
    if (pending_.count(transferId)) return true;
    for (const auto& [id, transfer] : shown_) {
      if (transfer == transferId) return true;
    }
    return false;
  }

  bool connectOnThread(const std::string& given) {
    auto address = given.empty() ? sessionBusAddress() : given;
    if (address.empty()) return false;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      Logger::shared().log(LogLevel::info, "no desktop notifications: %{public}s",
                           error ? error->message : "no session bus");
      g_clear_error(&error);
      return false;
    }
    // Losing the bus must not end the whole daemon process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Only the server that owns the notification name may answer.
    g_dbus_connection_signal_subscribe(connection_, busName, interfaceName, nullptr, objectPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::signalled, this,
                                       nullptr);
    return true;
  }

  // The flag comes first, so that a notify() job run later does nothing and cancelled calls are
  // not logged as failures. The close requests are flushed before the loop quits, since nothing
  // would wait for them to be written afterwards.
  void stopOnThread() {
    stopping_ = true;
    g_cancellable_cancel(cancellable_);
    for (const auto& [id, transfer] : shown_) close(id);
    shown_.clear();
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_main_loop_quit(loop_);
  }

  // Sent without a callback, so a failure goes unnoticed. It takes no cancellable either, which
  // lets stopOnThread() use it after cancelling the rest.
  void close(guint32 id) {
    g_dbus_connection_call(connection_, busName, objectPath, interfaceName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  static void notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto& self = *call->state;
    // Both entries are removed before the reply is checked, so a failed call leaves nothing behind
    // and the same transfer can be raised again.
    bool wanted = self.pending_.erase(call->transferId) > 0;
    bool withdrawn = self.withdrawnPending_.erase(call->transferId) > 0;
    if (!reply) {
      if (!self.stopping_) {
        Logger::shared().log(LogLevel::info, "desktop notification not shown: %{public}s",
                             error->message);
      }
      g_clear_error(&error);
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (wanted && !self.stopping_) {
      self.shown_[id] = call->transferId;
    } else if (withdrawn) {
      self.close(id);
    }
  }

  static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* parameters, gpointer data) {
    auto& self = *static_cast<State*>(data);
    // The type is checked before unpacking, because g_variant_get() requires a matching format.
    if (g_str_equal(signal, "ActionInvoked") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      // "&s" borrows the text from `parameters`, so `action` must not be freed or kept.
      g_variant_get(parameters, "(u&s)", &id, &action);
      auto it = self.shown_.find(id);
      if (it == self.shown_.end()) return;
      std::optional<Answer> answer;
      if (g_str_equal(action, "accept")) answer = Answer::accept;
      if (g_str_equal(action, "decline")) answer = Answer::decline;
      // Clicking the notification itself ("default") answers nothing.
      if (!answer) return;
      // Copied before the erase, which destroys the map entry. Erasing before the callback means a
      // second click on the same notification finds nothing and reports nothing.
      auto transferId = it->second;
      self.shown_.erase(it);
      self.onAnswer_(transferId, *answer);
    } else if (g_str_equal(signal, "NotificationClosed") &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // Dismissing a notification is not an answer: the id is forgotten and onAnswer_ is not
      // called.
      self.shown_.erase(id);
    }
  }

  OnAnswer onAnswer_;
  // Declared before loop_, whose initializer uses it.
  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* cancellable_;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  bool stopping_ = false;
  // Notify calls awaiting their id, and those withdrawn meanwhile.
  std::set<Uuid> pending_;
  std::set<Uuid> withdrawnPending_;
  // Notification id → transfer id, while shown.
  std::map<guint32, Uuid> shown_;
};

std::unique_ptr<OfferNotifier> OfferNotifier::connect(OnAnswer onAnswer,
                                                      const std::string& address) {
  auto state = std::make_unique<State>(std::move(onAnswer));
  if (!state->start(address)) return nullptr;
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<OfferNotifier>(new OfferNotifier(std::move(state)));
}

OfferNotifier::OfferNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying state_ needs the complete State type.
OfferNotifier::~OfferNotifier() = default;

void OfferNotifier::notify(Offer offer) {
  auto* state = state_.get();
  // The raw pointer stays valid for the job: ~State queues its stop job behind earlier ones and
  // joins the thread before it frees anything.
  state->invoke([state, offer = std::move(offer)] { state->notify(offer); });
}

void OfferNotifier::withdraw(const Uuid& transferId) {
  auto* state = state_.get();
  state->invoke([state, transferId] { state->withdraw(transferId); });
}

}  // namespace vesk::host
