/*
 * Converts the common Welcome message to and from its CBOR map. Required fields are written even
 * when empty, such as the feature and certificate lists, because the reader reports their absence
 * as an error. Optional ones are left out when unset or empty, and the reader turns the absence
 * back into the same value.
 */
#include "qor/net/msg/common.hpp"
#include "read.hpp"

namespace qor_net::msg {

Map Welcome::to_map() const {
  Map m = Map{}
              .with(0, type)
              .with(1, minor)
              .with(2, features)
              .with(3, name)
              .with(4, device_kind)
              .with(5, role)
              .with_opt(6, extra)
              .with_opt(8, digest)
              .with(9, clock_ms)
              .with(10, path)
              .with(11, detail::bytes_array(certs))
              .with_opt(13, extra2);
  if (!addresses.empty()) m.insert(7, addresses);
  if (!extra_list.empty()) m.insert(12, detail::bytes_array(extra_list));
  return m;
}

Read<Welcome> Welcome::from_map(const Map& m) {
  Welcome w;
  QOR_MSG_READ(w.minor, Fields::uint(m, 1));
  QOR_MSG_READ(w.features, Fields::texts(m, 2, max_features));
  QOR_MSG_READ(w.name, Fields::text(m, 3));
  QOR_MSG_READ(w.device_kind, Fields::uint(m, 4));
  QOR_MSG_READ(w.role, Fields::uint(m, 5));
  QOR_MSG_READ(w.extra, Fields::opt_bytes(m, 6));
  // No limit is passed, so the reader's default applies: 16 addresses are accepted and 17 refused.
  // The same holds for key 12, whose default is 64 items.
  QOR_MSG_READ(w.addresses, Fields::opt_texts(m, 7));
  QOR_MSG_READ(w.digest, Fields::opt_fixed<32>(m, 8));
  QOR_MSG_READ(w.clock_ms, Fields::uint(m, 9));
  QOR_MSG_READ(w.path, Fields::uint(m, 10));
  QOR_MSG_READ(w.certs, Fields::bytes_list(m, 11, max_certs));
  QOR_MSG_READ(w.extra_list, Fields::opt_bytes_list(m, 12));
  QOR_MSG_READ(w.extra2, Fields::opt_bytes(m, 13));
  return w;
}

}  // namespace qor_net::msg
