#pragma once
// The names and TXT properties a family computer announces over mDNS. Both
// change with each UTC day, so that a listener who is not of the family
// cannot follow one computer from day to day.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor/crypto/ids.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/record/family/state/state.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::addrbook {

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

// "qor-" and the device's tag for the UTC day of `wall_ms`.
std::string mdns_instance_name(const qor_record::ids::DeviceId& device, std::uint64_t wall_ms);

// txtvers, pv, r, a, ft, dt and, when any address qualifies, ip: the first
// four dialable IPv4 addresses in their order.
TxtPairs mdns_txt(const qor_record::ids::FamilyId& family, const qor_record::ids::DeviceId& device,
                  qor_record::state::Role role, bool flag, std::span<const SocketAddr> addrs,
                  std::uint64_t wall_ms);

}  // namespace qor_net::addrbook
