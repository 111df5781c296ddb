#pragma once
// Reading firewalld's answers. They arrive typed by GVariant, but a value
// inside an a{sv} may be of any type: each is checked before it is read,
// and entries of another type are passed over.

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_firewalld::settings {

struct Zone {
  std::string target;
  // (port text, protocol) pairs.
  std::vector<std::pair<std::string, std::string>> ports;
  std::vector<std::string> protocols;
  std::vector<std::string> services;
};

// The active zone whose interfaces hold `interface`, from getActiveZones'
// reply "(a{sa{sas}})"; none for a reply of another type.
std::optional<std::string> zone_of_interface(GVariant* reply, std::string_view interface);

// A zone's settings from getZoneSettings2's "a{sv}".
Zone read_zone(GVariant* settings);

// Whether the zone lets UDP `port` in by its target, its ports or its
// protocols (its services are asked apart).
bool lets_in(const Zone& zone, std::uint16_t port);

// Whether a service's settings ("a{sv}" of getServiceSettings2) have a
// UDP port or range that holds `port`.
bool service_holds(GVariant* settings, std::uint16_t port);

}  // namespace qor_firewalld::settings
