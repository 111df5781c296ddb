/*
 * Converts Hello and the failure reports nested in it to and from maps. Fields that may be absent
 * are left out when unset, empty or false, and reading restores those same values, so the writer's
 * conditions and the choice of required or optional reader must change together.
 */
#include "qor/net/msg/common.hpp"
#include "read.hpp"

namespace qor_net::msg {

namespace {

// Any fault inside a report is a fault of the whole list's key.
Read<FailureReport> report_of(const qor_cbor::Value& v) {
  // Shared by both exits below: a report that is no map, or one whose key 1, 2 or 3 is absent or
  // malformed, gives wrong_type(14), never the inner key.
  const auto wrong = std::unexpected(MsgError::wrong_type(14));
  const Map* m = v.as_map();
  if (m == nullptr) return wrong;
  auto device = m->get_fixed<32>(1);
  auto count = m->get_uint(2);
  auto last = m->get_uint(3);
  if (!device || !count || !last) return wrong;
  return FailureReport{qor_record::ids::DeviceId{*device}, *count, *last};
}

}  // namespace

Map FailureReport::to_map() const {
  return Map{}.with(1, device.bytes).with(2, count).with(3, last_ms);
}

// Features and certs are written even when empty, because from_map reads keys 8 and 10 as required
// and would answer missing without them.
Map Hello::to_map() const {
  Map m = Map{}
              .with(0, type)
              .with(1, major)
              .with(2, minor)
              .with(3, name)
              .with(4, device_kind)
              .with(5, announces)
              .with(6, role)
              .with(7, family.bytes)
              .with(8, features)
              .with_opt(9, extra)
              .with(10, detail::bytes_array(certs))
              .with_opt(12, digest)
              .with(13, clock_ms)
              .with_opt(16, extra2)
              .with_opt(18, removal);
  // An empty list is left out here, and opt_texts turns the absent key back into an empty list.
  if (!addresses.empty()) m.insert(11, addresses);
  if (!failures.empty()) {
    qor_cbor::Array reports;
    for (const auto& f : failures) reports.emplace_back(f.to_map());
    m.insert(14, std::move(reports));
  }
  if (!extra_list.empty()) m.insert(15, detail::bytes_array(extra_list));
  if (config_flag) m.insert(17, true);
  return m;
}

Read<Hello> Hello::from_map(const Map& m) {
  Hello h;
  // An absent key 14 gives an empty array, not null, so the loop below simply does not run.
  const qor_cbor::Array* reports = nullptr;
  QOR_MSG_READ(reports, Fields::opt_array(m, 14, max_failures));
  for (const auto& r : *reports) {
    auto report = report_of(r);
    if (!report) return std::unexpected(report.error());
    h.failures.push_back(*report);
  }
  QOR_MSG_READ(h.major, Fields::uint(m, 1));
  QOR_MSG_READ(h.minor, Fields::uint(m, 2));
  QOR_MSG_READ(h.name, Fields::text(m, 3));
  QOR_MSG_READ(h.device_kind, Fields::uint(m, 4));
  QOR_MSG_READ(h.announces, Fields::uint(m, 5));
  QOR_MSG_READ(h.role, Fields::uint(m, 6));
  QOR_MSG_READ(h.family.bytes, Fields::fixed<16>(m, 7));
  QOR_MSG_READ(h.features, Fields::texts(m, 8, max_features));
  QOR_MSG_READ(h.extra, Fields::opt_bytes(m, 9));
  QOR_MSG_READ(h.certs, Fields::bytes_list(m, 10, max_certs));
  QOR_MSG_READ(h.addresses, Fields::opt_texts(m, 11));
  QOR_MSG_READ(h.digest, Fields::opt_fixed<32>(m, 12));
  QOR_MSG_READ(h.clock_ms, Fields::uint(m, 13));
  QOR_MSG_READ(h.extra_list, Fields::opt_bytes_list(m, 15));
  QOR_MSG_READ(h.extra2, Fields::opt_bytes(m, 16));
  std::optional<bool> flag;
  QOR_MSG_READ(flag, Fields::opt_bool(m, 17));
  // Absent and false both end as false, matching the writer, which sets key 17 only when true.
  h.config_flag = flag.value_or(false);
  QOR_MSG_READ(h.removal, Fields::opt_bytes(m, 18));
  return h;
}

}  // namespace qor_net::msg
