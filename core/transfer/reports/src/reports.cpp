/*
 * Converts between the report file's bytes and a list of entries. Reading is strict about the
 * frame and lenient inside it: a wrong version or shape rejects the whole file, while `read_entry`
 * drops one bad item at a time.
 */
#include "qor/transfer/reports/reports.hpp"

#include "qor/cbor/decode.hpp"

namespace qor_transfer::reports {

namespace {

std::optional<Entry> read_entry(const qor_cbor::Value& item) {
  const qor_cbor::Map* m = item.as_map();
  if (m == nullptr) return std::nullopt;
  auto device = m->get_fixed<32>(1);
  if (!device) return std::nullopt;
  const qor_cbor::Map* stats_map = m->get_map(2);
  if (stats_map == nullptr) return std::nullopt;
  auto stats = msg::PhoneStats::from_map(*stats_map);
  if (!stats) return std::nullopt;
  // Keys 3 and 4 can't fail the entry: whatever `get_uint` can't read stays an empty optional.
  Entry e{qor_record::ids::DeviceId{*device}, std::move(*stats), m->get_uint(3), m->get_uint(4)};
  return e;
}

}  // namespace

std::optional<std::vector<Entry>> from_cbor(std::span<const std::uint8_t> bytes) {
  auto value = qor_cbor::decode(bytes);
  if (!value) return std::nullopt;
  const qor_cbor::Map* file = value->as_map();
  if (file == nullptr) return std::nullopt;
  // A missing or non-integer version gives an empty optional, which never equals `kVersion`, so it
  // is rejected too.
  if (file->get_uint(1) != kVersion) return std::nullopt;
  const qor_cbor::Array* items = file->get_array(2);
  if (items == nullptr) return std::nullopt;
  std::vector<Entry> out;
  for (const qor_cbor::Value& item : *items) {
    // Two entries for one device are both kept; nothing here merges them.
    if (auto e = read_entry(item)) out.push_back(std::move(*e));
  }
  return out;
}

qor_cbor::Value to_cbor(std::span<const Entry> entries) {
  qor_cbor::Array items;
  items.reserve(entries.size());
  for (const Entry& e : entries) {
    // `with_opt` keeps 0 distinct from absent.
    items.emplace_back(qor_cbor::Map{}
                           .with(1, e.device.to_value())
                           .with(2, e.stats.to_map())
                           .with_opt(3, e.last_backup_ms)
                           .with_opt(4, e.kept));
  }
  return qor_cbor::Map{}.with(1, kVersion).with(2, std::move(items));
}

}  // namespace qor_transfer::reports
