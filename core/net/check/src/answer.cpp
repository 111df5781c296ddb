/*
 * Builds the network answer from what the node reports and from two callables, the firewall's
 * asker and the probe's sender. The asker runs only for a port other than 0, and its exceptions
 * end here. The permission check runs whenever the node reports itself, even with port 0, and
 * deals with the sender's exceptions itself.
 */
#include "qor/net/check/answer.hpp"

#include <algorithm>
#include <limits>

namespace qor_net::check {

using nlohmann::json;

json diagnostics(std::uint64_t checked_ms, const std::optional<Listening>& listening,
                 bool mdns_registered, const local_network::Send& send, const firewall::Ask& ask) {
  // These values stand when nobody is asked. A reading replaces the kind and blocks_now and adds
  // the zone, so the zone key exists only when firewalld answered.
  json wall = {{"kind", "none"},
               {"rule_private", false},
               {"rule_public", false},
               {"blocked_by_rule", false},
               {"blocks_now", false}};
  if (listening && listening->port != 0) {
    std::optional<firewall::Reading> reading;
    try {
      reading = ask(listening->port, listening->addresses);
    } catch (...) {
      // An asker that fails has read nothing.
    }
    if (reading) {
      wall["kind"] = firewall::kFirewalld;
      wall["zone"] = reading->zone;
      wall["blocks_now"] = !reading->open;
    } else {
      // Not "none": a firewall that could not be asked may still block.
      wall["kind"] = firewall::kUnreadable;
    }
  }
  json listening_json = {{"port", listening ? listening->port : 0},
                         {"addresses", listening ? json(listening->addresses) : json::array()}};
  const std::string permission = listening ? local_network::permission(listening->addresses, send)
                                           : std::string(local_network::kUnknown);
  // The cap comes before the cast: 2^63 would otherwise turn into a negative number.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // nlohmann's object is a std::map: its keys come out in byte order.
  return json{
      {"listening", std::move(listening_json)},
      {"mdns", {{"registered", mdns_registered}, {"service", kMdnsService}, {"method", "unknown"}}},
      {"network", {{"name", ""}, {"profile", "unknown"}}},
      {"firewall", std::move(wall)},
      {"local_network_permission", permission},
      {"relay", {{"configured", false}}},
      {"failures", json::array()},
      {"checked_ms", static_cast<std::int64_t>(std::min(checked_ms, kMaxMs))},
  };
}

}  // namespace qor_net::check
