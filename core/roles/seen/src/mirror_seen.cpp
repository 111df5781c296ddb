/*
 * Turns entries into one CBOR map and back; both functions use the same integer keys, so a key
 * changed in one must change in the other. The reader settles the outer map first, then judges
 * each entry alone.
 */
#include "qor/roles/seen/mirror_seen.hpp"

#include "qor/cbor/cbor.hpp"

namespace qor_roles::seen {

std::vector<std::uint8_t> to_cbor(std::span<const Seen> entries) {
  qor_cbor::Array list;
  list.reserve(entries.size());
  for (const auto& e : entries) {
    auto entry = qor_cbor::Map{}.with(1, e.device.bytes).with(2, e.last_seen_ms);
    if (e.flag) entry = std::move(entry).with(3, true);
    list.emplace_back(std::move(entry));
  }
  return qor_cbor::Value(qor_cbor::Map{}.with(1, kVersion).with(2, std::move(list))).encode();
}

std::optional<std::vector<Seen>> from_cbor(std::span<const std::uint8_t> bytes) {
  auto value = qor_cbor::decode(bytes);
  if (!value) return std::nullopt;
  const auto* top = value->as_map();
  if (top == nullptr || top->get_uint(1) != kVersion) return std::nullopt;
  const auto* list = top->get_array(2);
  if (list == nullptr) return std::nullopt;
  std::vector<Seen> out;
  for (const auto& item : *list) {
    const auto* entry = item.as_map();
    if (entry == nullptr) continue;
    auto device = entry->get_fixed<qor_record::ids::DeviceId::size>(1);
    auto seen = entry->get_uint(2);
    // Tests presence, not value: a last seen time of 0 is kept.
    if (!device || !seen) continue;
    Seen s;
    s.device.bytes = *device;
    s.last_seen_ms = *seen;
    // A key 3 that is absent or not a boolean reads as false and does not cost the entry.
    s.flag = entry->get_bool(3).value_or(false);
    out.push_back(s);
  }
  return out;
}

}  // namespace qor_roles::seen
