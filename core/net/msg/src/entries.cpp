/*
 * Converts Entries, Reject and Synced to message maps, and the first two back. Flags and lists
 * that are left out when false or empty are read back as false or empty. The writers check no
 * limits; the readers do.
 */
#include "qor/net/msg/record.hpp"
#include "read.hpp"

namespace qor_net::msg {

Map Entries::to_map() const {
  Map m = Map{}
              .with(0, type)
              .with(1, log.bytes)
              .with(2, detail::bytes_array(entries))
              .with_opt(5, range_end);
  if (more) m.insert(3, true);
  if (!tags.empty()) m.insert(4, detail::bytes_array(tags));
  return m;
}

Read<Entries> Entries::from_map(const Map& m) {
  Entries e;
  QOR_MSG_READ(e.log.bytes, Fields::fixed<32>(m, 1));
  // 1000 entries pass, 1001 give above_limit(2).
  QOR_MSG_READ(e.entries, Fields::bytes_list(m, 2, max_entries));
  std::optional<bool> more;
  QOR_MSG_READ(more, Fields::opt_bool(m, 3));
  // An absent key 3 and an explicit false read alike, so encoding the result again drops the
  // false.
  e.more = more.value_or(false);
  QOR_MSG_READ(e.tags, Fields::opt_bytes_list(m, 4, max_tags));
  QOR_MSG_READ(e.range_end, Fields::opt_uint(m, 5));
  return e;
}

Map Reject::to_map() const {
  return Map{}.with(0, type).with(1, author.bytes).with(2, seq).with(3, check);
}

Read<Reject> Reject::from_map(const Map& m) {
  Reject r;
  QOR_MSG_READ(r.author.bytes, Fields::fixed<32>(m, 1));
  QOR_MSG_READ(r.seq, Fields::uint(m, 2));
  QOR_MSG_READ(r.check, Fields::uint(m, 3));
  return r;
}

Map Synced::to_map() const { return synced_map(); }

Map synced_map() { return Map{}.with(0, Synced::type); }

}  // namespace qor_net::msg
