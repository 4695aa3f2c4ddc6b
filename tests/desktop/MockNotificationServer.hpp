#pragma once

// A private session bus (dbus-daemon) with python3-dbusmock's notification
// server on it, started for one test and stopped after. Reports the calls the
// server receives and emits signals as the server.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::host {

class MockNotificationServer {
 public:
  struct Call {
    std::string method;
    std::shared_ptr<GVariant> args;  // the call's arguments, as a tuple
  };

  // Starts the bus and the server and waits until the server owns its name.
  // Check started() before using it.
  MockNotificationServer();
  ~MockNotificationServer();
  MockNotificationServer(const MockNotificationServer&) = delete;
  MockNotificationServer& operator=(const MockNotificationServer&) = delete;

  bool started() const { return connection_ != nullptr && serverOwnsName_; }
  const std::string& address() const { return address_; }

  // The next method call the server receives, waiting up to `timeout`;
  // method empty when none came.
  Call nextCall(std::chrono::seconds timeout = std::chrono::seconds(20));

  // Ends the bus (and with it the server), waiting until it has exited.
  void stopBus();

  // Emits org.freedesktop.Notifications.<name> with `args` (a tuple of the
  // given signature) from the server.
  void emit(const char* name, const char* signature, GVariant* args);

 private:
  static void methodCalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data);
  bool iterateUntil(std::chrono::seconds timeout, const std::function<bool()>& done);

  pid_t bus_ = -1;
  pid_t server_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool serverOwnsName_ = false;
  std::vector<Call> calls_;
};

}  // namespace vesk::host
