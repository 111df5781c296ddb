/*
 * Converts the pairing welcome to and from its CBOR map. Required fields are written even when
 * their lists are empty, while optional ones are left out when unset. The reader goes through the
 * keys in ascending order, applies a count limit to each list and stops at the first fault.
 */
#include "qor/net/msg/pair.hpp"
#include "read.hpp"

namespace qor_net::msg {

using qor_cbor::Map;

Map PairWelcome::to_map() const {
  Map m = Map{}
              .with(0, type)
              .with(1, member_cert)
              .with(2, detail::bytes_array(chain))
              .with(3, genesis)
              .with(5, detail::bytes_array(entries))
              .with_opt(7, extra)
              .with(8, addresses)
              .with(11, clock.to_value());
  // An empty list is left out, and opt_bytes_list gives an empty list for an absent key, so the
  // round trip keeps it.
  if (!recovery_key_entries.empty()) m.insert(4, detail::bytes_array(recovery_key_entries));
  if (person) m.insert(9, person->bytes);
  if (person_name) m.insert(10, *person_name);
  return m;
}

Read<PairWelcome> PairWelcome::from_map(const Map& m) {
  PairWelcome w;
  QOR_MSG_READ(w.member_cert, Fields::bytes(m, 1));
  QOR_MSG_READ(w.chain, Fields::bytes_list(m, 2, max_chain));
  QOR_MSG_READ(w.genesis, Fields::bytes(m, 3));
  QOR_MSG_READ(w.recovery_key_entries, Fields::opt_bytes_list(m, 4, max_recovery_key_entries));
  QOR_MSG_READ(w.entries, Fields::bytes_list(m, 5, max_entries));
  QOR_MSG_READ(w.extra, Fields::opt_bytes(m, 7));
  QOR_MSG_READ(w.addresses, Fields::texts(m, 8, max_addresses));
  std::optional<std::array<std::uint8_t, 16>> person;
  QOR_MSG_READ(person, Fields::opt_fixed<16>(m, 9));
  // The reader yields a bare 16-byte array, which is wrapped only if key 9 was present.
  if (person) w.person = qor_record::ids::PersonId{*person};
  QOR_MSG_READ(w.person_name, Fields::opt_text(m, 10));
  QOR_MSG_READ(w.clock, Fields::hlc(m, 11));
  return w;
}

}  // namespace qor_net::msg
