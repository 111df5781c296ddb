/*
 * Answers whether a UDP port gets in through a chain of blocking D-Bus calls on one connection,
 * stopping at the first failure and returning its reason. udp_port connects, checks that the
 * firewall's name has an owner, picks a zone, fetches its settings and, while the port still looks
 * closed, asks the zone's services one by one. ask fixes the bus name and object path and hands
 * over to call, which turns a failed call into text. The time limit counts per call, so one
 * question can take several times call_timeout_ms.
 */
#include "qor/firewalld/firewalld.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "qor/gdbus/bus.hpp"
#include "settings.hpp"

namespace qor_firewalld {
namespace {

// Serves both as the bus name and as the name of the main interface, so it is passed in either
// role.
constexpr const char* kName = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kZone = "org.fedoraproject.FirewallD1.zone";

using qor_gdbus::Connection;
using qor_gdbus::Error;
using qor_gdbus::message_of;
using qor_gdbus::Variant;

std::expected<Connection, std::string> connect(const std::string& address, int timeout_ms) {
  auto c = qor_gdbus::connect(address, timeout_ms);
  if (!c) return std::unexpected("the system bus did not answer: " + c.error());
  return c;
}

// One call with the time limit; the reply checked against `reply_type`.
std::expected<Variant, std::string> call(GDBusConnection* c, const Config& config, const char* name,
                                         const char* path, const char* iface, const char* method,
                                         GVariant* args, const char* reply_type) {
  GError* raw = nullptr;
  // A reply of another type than reply_type also comes back as null with an error set, so callers
  // can unpack a returned reply without checking its type again.
  Variant reply(g_dbus_connection_call_sync(c, name, path, iface, method, args,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                            config.call_timeout_ms, nullptr, &raw));
  Error error(raw);
  if (!reply) return std::unexpected(std::string(method) + " failed: " + message_of(raw));
  return reply;
}

std::expected<Variant, std::string> ask(GDBusConnection* c, const Config& config, const char* iface,
                                        const char* method, GVariant* args,
                                        const char* reply_type) {
  return call(c, config, kName, kPath, iface, method, args, reply_type);
}

std::string child_string(GVariant* reply) {
  const gchar* s = nullptr;
  // "&s" lends a pointer into the reply; returning a std::string copies the text before the reply
  // is released.
  g_variant_get(reply, "(&s)", &s);
  return s;
}

}  // namespace

Config Config::system() {
  Config config;
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // An empty variable counts as unset and falls back to the well-known socket.
  config.bus = system != nullptr && *system != '\0'
                   ? std::string(system)
                   : std::string("unix:path=/run/dbus/system_bus_socket");
  return config;
}

std::expected<Verdict, std::string> udp_port(const Config& config, std::uint16_t port,
                                             const std::optional<std::string>& interface) {
  auto bus = connect(config.bus, config.call_timeout_ms);
  if (!bus) return std::unexpected(bus.error());
  GDBusConnection* c = bus->get();

  // Asked first so that a firewalld that is installed but stopped is not
  // started by the bus just to answer a question.
  auto owned = call(c, config, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName), "(b)");
  if (!owned) return std::unexpected(owned.error());
  // The "b" format writes a gboolean, which is an int; a C++ bool would be too small to receive
  // it.
  gboolean has_owner = FALSE;
  g_variant_get(owned->get(), "(b)", &has_owner);
  if (!has_owner) return std::unexpected(std::string("firewalld is not running"));

  Verdict verdict;
  if (interface) {
    auto active = ask(c, config, kZone, "getActiveZones", nullptr, "(a{sa{sas}})");
    if (!active) return std::unexpected(active.error());
    if (auto zone = settings::zone_of_interface(active->get(), *interface)) verdict.zone = *zone;
  }
  // An empty name means that no interface was given or that no active zone lists it.
  if (verdict.zone.empty()) {
    auto fallback = ask(c, config, kName, "getDefaultZone", nullptr, "(s)");
    if (!fallback) return std::unexpected(fallback.error());
    verdict.zone = child_string(fallback->get());
  }

  auto zone_reply = ask(c, config, kZone, "getZoneSettings2",
                        g_variant_new("(s)", verdict.zone.c_str()), "(a{sv})");
  if (!zone_reply) return std::unexpected(zone_reply.error());
  // The reply is a tuple around the dictionary, and read_zone expects the bare a{sv}, so child 0
  // is taken out first.
  Variant dict(g_variant_get_child_value(zone_reply->get(), 0));
  const auto zone = settings::read_zone(dict.get());
  verdict.open = settings::lets_in(zone, port);
  // Services cost one bus call apiece, so they are asked only while the port still looks closed,
  // and the first one that holds it ends the loop.
  for (std::size_t i = 0; !verdict.open && i < zone.services.size(); ++i) {
    // A service that cannot be read leaves the answer open to doubt: the
    // whole question fails rather than calling the port closed.
    auto service = ask(c, config, kName, "getServiceSettings2",
                       g_variant_new("(s)", zone.services[i].c_str()), "(a{sv})");
    if (!service) return std::unexpected(service.error());
    Variant service_dict(g_variant_get_child_value(service->get(), 0));
    verdict.open = settings::service_holds(service_dict.get(), port);
  }
  return verdict;
}

}  // namespace qor_firewalld
