/*
 * Turns GVariant replies and port texts into plain values and yes-or-no answers, without touching
 * the bus. read_zone copies a zone's settings into strings for lets_in to judge, while
 * service_holds judges a service's dictionary directly; both compare ports through udp_pair_holds
 * and port_text_holds. Settings are looked up through entry, so a missing key or a value of
 * another type reads as empty, not as an error.
 */
#include "settings.hpp"

#include <charconv>

#include "qor/firewalld/firewalld.hpp"

namespace qor_firewalld {

namespace {

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: from_chars skips no blanks and takes no plus sign, "4780a"
  // stops before the end, and "147801" parses but exceeds 65535.
  if (text.empty() || ec != std::errc() || at != end || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool port_text_holds(std::string_view text, std::uint16_t port) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    const auto one = port_number(text);
    return one && *one == port;
  }
  // The split is at the first dash, so "47801-" leaves an empty upper bound and "1-2-3" leaves
  // "2-3"; neither is a number, and the text holds nothing.
  const auto low = port_number(text.substr(0, dash));
  const auto high = port_number(text.substr(dash + 1));
  // Both ends are included, and a reversed range such as "47802-47000" holds no port.
  return low && high && *low <= port && port <= *high;
}

namespace settings {

namespace {

// The value of `key` in an a{sv} when it has type `type`; owned by the caller.
GVariant* entry(GVariant* dict, const char* key, const GVariantType* type) {
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return g_variant_lookup_value(dict, key, type);
}

std::vector<std::string> strings(GVariant* dict, const char* key) {
  std::vector<std::string> out;
  GVariant* list = entry(dict, key, G_VARIANT_TYPE_STRING_ARRAY);
  if (list == nullptr) return out;
  const gsize n = g_variant_n_children(list);
  for (gsize i = 0; i < n; ++i) {
    const gchar* s = nullptr;
    // The text is borrowed from the list, so it is copied into the result before the list is
    // released.
    g_variant_get_child(list, i, "&s", &s);
    out.emplace_back(s);
  }
  g_variant_unref(list);
  return out;
}

std::vector<std::pair<std::string, std::string>> ports(GVariant* dict) {
  std::vector<std::pair<std::string, std::string>> out;
  GVariant* list = entry(dict, "ports", G_VARIANT_TYPE("a(ss)"));
  if (list == nullptr) return out;
  const gsize n = g_variant_n_children(list);
  for (gsize i = 0; i < n; ++i) {
    const gchar* port = nullptr;
    const gchar* protocol = nullptr;
    g_variant_get_child(list, i, "(&s&s)", &port, &protocol);
    out.emplace_back(port, protocol);
  }
  g_variant_unref(list);
  return out;
}

bool udp_pair_holds(const std::vector<std::pair<std::string, std::string>>& pairs,
                    std::uint16_t port) {
  for (const auto& [text, protocol] : pairs) {
    if (protocol == "udp" && port_text_holds(text, port)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> zone_of_interface(GVariant* reply, std::string_view interface) {
  // Checked before unpacking, because the format strings below require exactly this shape.
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sa{sas}})"))) {
    return std::nullopt;
  }
  GVariant* zones = g_variant_get_child_value(reply, 0);
  std::optional<std::string> found;
  const gsize n = g_variant_n_children(zones);
  for (gsize i = 0; i < n && !found; ++i) {
    const gchar* name = nullptr;
    GVariant* parts = nullptr;
    // "&s" borrows the name from zones, while "@a{sas}" hands out a new reference that must be
    // released on every pass.
    g_variant_get_child(zones, i, "{&s@a{sas}}", &name, &parts);
    GVariant* interfaces = g_variant_lookup_value(parts, "interfaces", G_VARIANT_TYPE_STRING_ARRAY);
    if (interfaces != nullptr) {
      const gsize m = g_variant_n_children(interfaces);
      for (gsize j = 0; j < m; ++j) {
        const gchar* one = nullptr;
        g_variant_get_child(interfaces, j, "&s", &one);
        if (interface == one) {
          found = name;
          // Leaves only the inner loop, so both releases below still run; the outer loop then ends
          // because found is set.
          break;
        }
      }
      g_variant_unref(interfaces);
    }
    g_variant_unref(parts);
  }
  g_variant_unref(zones);
  return found;
}

// A null or mistyped dictionary gives a Zone with all fields empty, which lets_in reads as closed.
Zone read_zone(GVariant* dict) {
  Zone zone;
  if (GVariant* target = entry(dict, "target", G_VARIANT_TYPE_STRING)) {
    zone.target = g_variant_get_string(target, nullptr);
    g_variant_unref(target);
  }
  zone.ports = ports(dict);
  zone.protocols = strings(dict, "protocols");
  zone.services = strings(dict, "services");
  return zone;
}

bool lets_in(const Zone& zone, std::uint16_t port) {
  // An accepting target wins before protocols and ports are looked at.
  if (zone.target == "ACCEPT") return true;
  for (const auto& p : zone.protocols) {
    if (p == "udp") return true;
  }
  return udp_pair_holds(zone.ports, port);
}

bool service_holds(GVariant* dict, std::uint16_t port) { return udp_pair_holds(ports(dict), port); }

}  // namespace settings
}  // namespace qor_firewalld
