#include "qor/sleep_inhibit/linux_sleep.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "qor/gdbus/bus.hpp"

namespace qor_sleep_inhibit {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionManager = "org.gnome.SessionManager";
constexpr const char* kWhy = "photos are arriving";
// The session manager's flag for "inhibit the session being marked idle".
constexpr guint32 kInhibitIdle = 4;

struct FreeList {
  void operator()(GUnixFDList* l) const { g_object_unref(l); }
};
using qor_gdbus::Connection;
using qor_gdbus::Error;
using qor_gdbus::message_of;
using qor_gdbus::Variant;
using FdList = std::unique_ptr<GUnixFDList, FreeList>;

bool has_owner(GDBusConnection* c, const char* name, int timeout_ms) {
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw));
  Error error(raw);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace

struct LinuxSleep::Held {
  int fd = -1;
  Connection session;
  guint32 cookie = 0;

  ~Held() {
    if (session) {
      // Best effort: the session manager also drops an inhibitor when its
      // caller's connection ends, which letting `session` go makes sure of.
      GError* raw = nullptr;
      Variant reply(g_dbus_connection_call_sync(
          session.get(), kSessionManager, "/org/gnome/SessionManager", kSessionManager, "Uninhibit",
          g_variant_new("(u)", cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
      Error error(raw);
    }
    if (fd >= 0) ::close(fd);
  }
};

LinuxSleepConfig LinuxSleepConfig::from_environment() {
  LinuxSleepConfig config;
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  config.system_bus = system != nullptr && *system != '\0'
                          ? std::string(system)
                          : std::string("unix:path=/run/dbus/system_bus_socket");
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session != nullptr && *session != '\0') config.session_bus = session;
  return config;
}

LinuxSleep::LinuxSleep(LinuxSleepConfig config) : config_(std::move(config)) {}

LinuxSleep::~LinuxSleep() = default;

bool LinuxSleep::available() {
  auto bus = qor_gdbus::connect(config_.system_bus, config_.call_timeout_ms);
  return bus && has_owner(bus->get(), kLogind, config_.call_timeout_ms);
}

PowerSource LinuxSleep::on_battery() { return read_power_source(config_.power_supply); }

bool LinuxSleep::held() const { return held_ != nullptr; }

std::expected<void, std::string> LinuxSleep::hold() {
  if (held_) return {};
  auto bus = qor_gdbus::connect(config_.system_bus, config_.call_timeout_ms);
  if (!bus) return std::unexpected("the system bus did not answer: " + bus.error());

  auto next = std::make_unique<Held>();
  GError* raw = nullptr;
  GUnixFDList* raw_fds = nullptr;
  Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus->get(), kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Quorrel", kWhy, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, config_.call_timeout_ms, nullptr, &raw_fds, nullptr, &raw));
  Error error(raw);
  FdList fds(raw_fds);
  if (!reply) return std::unexpected("logind refused the inhibitor: " + message_of(error.get()));
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
    return std::unexpected(std::string("logind answered without a descriptor"));
  }
  GError* get_raw = nullptr;
  next->fd = g_unix_fd_list_get(fds.get(), index, &get_raw);
  Error get_error(get_raw);
  if (next->fd < 0) {
    return std::unexpected("the inhibitor's descriptor could not be kept: " +
                           message_of(get_error.get()));
  }

  if (config_.session_bus) {
    // A session bus that does not answer has no session manager to ask.
    auto session = qor_gdbus::connect(*config_.session_bus, config_.call_timeout_ms);
    if (session && has_owner(session->get(), kSessionManager, config_.call_timeout_ms)) {
      GError* sm_raw = nullptr;
      Variant cookie(g_dbus_connection_call_sync(
          session->get(), kSessionManager, "/org/gnome/SessionManager", kSessionManager, "Inhibit",
          g_variant_new("(susu)", "quorrel", guint32{0}, kWhy, kInhibitIdle), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, config_.call_timeout_ms, nullptr, &sm_raw));
      Error sm_error(sm_raw);
      if (!cookie) {
        // `next` closes logind's descriptor: the request is all or nothing.
        return std::unexpected("the session manager refused the inhibitor: " +
                               message_of(sm_error.get()));
      }
      g_variant_get(cookie.get(), "(u)", &next->cookie);
      next->session = std::move(*session);
    }
  }
  held_ = std::move(next);
  return {};
}

std::expected<void, std::string> LinuxSleep::release() {
  // Closing logind's descriptor ends its inhibitor, and closing the session
  // connection ends the session manager's, so letting go cannot fail; a
  // session bus that is already gone took its inhibitor with it.
  held_.reset();
  return {};
}

}  // namespace qor_sleep_inhibit
