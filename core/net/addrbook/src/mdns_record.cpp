/*
 * Builds the instance name and TXT pairs for announcing a device over mDNS. Both derive their tags
 * from the day number of `wall_ms`, so they must be given times of the same day to agree.
 */
#include "qor/net/addrbook/mdns_record.hpp"

#include "qor/crypto/hash.hpp"

namespace qor_net::addrbook {

namespace hash = qor_crypto::hash;

std::string mdns_instance_name(const qor_record::ids::DeviceId& device, std::uint64_t wall_ms) {
  return "qor-" + hash::mdns_device_tag(device, hash::day_number(wall_ms)).to_text();
}

TxtPairs mdns_txt(const qor_record::ids::FamilyId& family, const qor_record::ids::DeviceId& device,
                  qor_record::state::Role role, bool flag, std::span<const SocketAddr> addrs,
                  std::uint64_t wall_ms) {
  using qor_record::state::Role;
  const std::uint64_t day = hash::day_number(wall_ms);
  // Any role other than these two is announced as "v".
  const char* r = role == Role::photo_home ? "h" : role == Role::mirror ? "m" : "v";
  const bool a = flag && role != Role::mirror;
  TxtPairs txt{{"txtvers", "1"},
               {"pv", "1"},
               {"r", r},
               {"a", a ? "1" : "0"},
               {"ft", hash::mdns_family_tag(family, day).to_text()},
               {"dt", hash::mdns_device_tag(device, day).to_text()}};
  std::string ip;
  int taken = 0;
  for (const SocketAddr& addr : addrs) {
    // At most four addresses are listed; skipped ones do not count.
    if (taken == 4) break;
    if (!addr.is_v4() || !is_dialable(addr)) continue;
    if (taken++ > 0) ip += ',';
    ip += addr_text(addr);
  }
  // With nothing to list the key is left out rather than sent empty.
  if (taken > 0) txt.emplace_back("ip", std::move(ip));
  return txt;
}

}  // namespace qor_net::addrbook
