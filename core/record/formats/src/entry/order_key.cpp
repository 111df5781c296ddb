/*
 * Builds sort keys from a clock reading and 32 tie-breaking bytes, taken from either the author or
 * the entry's hash, and compares entries by them.
 */
#include "qor/record/formats/entry.hpp"

namespace qor_record::entry {

OrderKey OrderKey::by_author(const hlc::Hlc& clock, const DeviceId& author) {
  return OrderKey{clock.wall_ms, clock.counter, author.bytes};
}

OrderKey OrderKey::by_author(const Entry& e) { return by_author(e.hlc(), e.author()); }

OrderKey OrderKey::by_hash(const hlc::Hlc& clock, const Hash32& hash) {
  return OrderKey{clock.wall_ms, clock.counter, hash.bytes};
}

OrderKey OrderKey::by_hash(const Entry& e) { return by_hash(e.hlc(), e.hash()); }

qor_cbor::Value OrderKey::to_value() const {
  return qor_cbor::Value::array(
      {qor_cbor::Value(wall), qor_cbor::Value(counter), qor_cbor::Value(tie)});
}

bool fold_less(const Entry& a, const Entry& b) {
  const auto ka = a.order_key();
  const auto kb = b.order_key();
  if (ka != kb) return ka < kb;
  // Entries with equal keys are told apart by hash, so their order does not depend on which
  // arrived first.
  return a.hash() < b.hash();
}

}  // namespace qor_record::entry
