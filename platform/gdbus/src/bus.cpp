/*
 * Opens a D-Bus client connection under a time limit, with a helper thread that cancels the
 * blocking GLib call when time runs out.
 */
#include "qor/gdbus/bus.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qor_gdbus {

void Unref::operator()(GDBusConnection* c) const {
  (void)g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

std::string message_of(const GError* e) { return e != nullptr ? e->message : "no reason given"; }

std::expected<Connection, std::string> connect(const std::string& address, int timeout_ms) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    // Gives false only if the time passed with `done` still unset, so a finished connect is not
    // cancelled and the thread ends early.
    if (!cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; })) {
      g_cancellable_cancel(cancel);
    }
  });
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &raw);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  // Only after the join: until then the timer thread may still use `cancel`.
  g_object_unref(cancel);
  // Takes the GError over, so it is freed once its message is copied.
  Error error(raw);
  if (c == nullptr) return std::unexpected(message_of(raw));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

}  // namespace qor_gdbus
