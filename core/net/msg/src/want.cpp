/*
 * Converts a request for ranges of log entries to and from its CBOR map. Each range is a nested
 * map with its own keys, and the whole list sits at key 1 of the message. One malformed range
 * makes the entire request fail.
 */
#include "qor/net/msg/record.hpp"
#include "read.hpp"

namespace qor_net::msg {

namespace {

// A range's fault is a fault of the whole list: key 1 of the Want.
Read<WantRange> range_of(const qor_cbor::Value& v) {
  const auto wrong = std::unexpected(MsgError::wrong_type(1));
  const Map* m = v.as_map();
  if (m == nullptr) return wrong;
  auto log = m->get_fixed<32>(1);
  auto from = m->get_uint(2);
  if (!log || !from) return wrong;
  WantRange r{qor_record::ids::DeviceId{*log}, *from, std::nullopt};
  // An absent key 3 leaves the end unset, but a key 3 that is not an unsigned integer is refused,
  // not treated as absent.
  if (const qor_cbor::Value* to = m->get_u(3)) {
    r.to = to->as_uint();
    if (!r.to) return wrong;
  }
  return r;
}

}  // namespace

Map WantRange::to_map() const { return Map{}.with(1, log.bytes).with(2, from).with_opt(3, to); }

Map Want::to_map() const {
  qor_cbor::Array items;
  items.reserve(ranges.size());
  for (const auto& r : ranges) items.emplace_back(r.to_map());
  Map m = Map{}.with(0, type).with(1, std::move(items));
  // Flags are written only when true; the reader takes an absent one as false.
  if (members_only) m.insert(2, true);
  if (mark_ends) m.insert(3, true);
  return m;
}

Read<Want> Want::from_map(const Map& m) {
  Want w;
  const qor_cbor::Array* items = nullptr;
  QOR_MSG_READ(items, Fields::array(m, 1, detail::no_count_limit));
  w.ranges.reserve(items->size());
  for (const auto& v : *items) {
    WantRange r;
    QOR_MSG_READ(r, range_of(v));
    w.ranges.push_back(r);
  }
  std::optional<bool> flag;
  QOR_MSG_READ(flag, Fields::opt_bool(m, 2));
  w.members_only = flag.value_or(false);
  // The read replaces the whole optional, so an absent key 3 clears what key 2 left in it.
  QOR_MSG_READ(flag, Fields::opt_bool(m, 3));
  w.mark_ends = flag.value_or(false);
  return w;
}

}  // namespace qor_net::msg
