// firewalld's replies as the bus may hand them: the first byte picks the
// reply (active zones, a zone's settings, a service's settings), the rest is
// its serialised GVariant, in any form. Reading must never fail on values of
// the wrong type, and a zone whose target is ACCEPT always lets the port in.

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../src/settings.hpp"
#include "qor/firewalld/firewalld.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const char* types[] = {"(a{sa{sas}})", "a{sv}", "a{sv}"};
  const int which = data[0] % 3;
  GBytes* bytes = g_bytes_new(data + 3, size - 3);
  GVariant* v =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(types[which]), bytes, FALSE));
  g_bytes_unref(bytes);
  if (which == 0) {
    (void)qor_firewalld::settings::zone_of_interface(v, "eth0");
  } else if (which == 1) {
    const auto zone = qor_firewalld::settings::read_zone(v);
    if (zone.target == "ACCEPT" && !qor_firewalld::settings::lets_in(zone, port)) std::abort();
  } else {
    (void)qor_firewalld::settings::service_holds(v, port);
  }
  g_variant_unref(v);
  (void)qor_firewalld::port_text_holds(
      std::string_view(reinterpret_cast<const char*>(data + 3), size - 3), port);
  return 0;
}
