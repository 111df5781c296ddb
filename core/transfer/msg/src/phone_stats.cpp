/*
 * Reads a phone's report from a CBOR map and writes it back. Key 5 is handled first and returns
 * its own errors; the other keys go through need and maybe, which share one err. The first fault
 * fills err and turns the later calls into no-ops, so from_map can ignore their results and test
 * err once at the end.
 */
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_transfer::msg {

namespace {

// Reads `key` into `out` unless an earlier field already failed.
bool need(const qor_cbor::Map& m, std::uint64_t key, std::uint64_t& out,
          std::optional<MsgError>& err) {
  if (err) return false;
  auto v = Fields::uint(m, key);
  if (!v) {
    err = v.error();
    return false;
  }
  out = *v;
  return true;
}

// An absent key is a success that leaves out empty; a value of the wrong kind sets err like a
// failed required key.
bool maybe(const qor_cbor::Map& m, std::uint64_t key, std::optional<std::uint64_t>& out,
           std::optional<MsgError>& err) {
  if (err) return false;
  auto v = Fields::opt_uint(m, key);
  if (!v) {
    err = v.error();
    return false;
  }
  out = *v;
  return true;
}

}  // namespace

std::expected<PhoneStats, MsgError> PhoneStats::from_map(const qor_cbor::Map& m) {
  PhoneStats s;
  const qor_cbor::Value* reasons = m.get_u(5);
  if (reasons == nullptr) return std::unexpected(MsgError::missing(5));
  const qor_cbor::Map* rm = reasons->as_map();
  if (rm == nullptr) return std::unexpected(MsgError::wrong_type(5));
  for (const auto& [k, v] : *rm) {
    auto reason = k.as_uint();
    auto count = v.as_uint();
    if (reason && count) s.left_out.emplace_back(*reason, *count);
  }

  std::optional<MsgError> err;
  need(m, 1, s.on_phone, err);
  need(m, 2, s.stored, err);
  need(m, 3, s.carried, err);
  need(m, 4, s.to_copy, err);
  maybe(m, 6, s.icloud_only, err);
  maybe(m, 7, s.count_7, err);
  need(m, 8, s.permission, err);
  maybe(m, 9, s.count_9, err);
  maybe(m, 10, s.edited_skipped, err);
  need(m, 11, s.count_11, err);
  maybe(m, 12, s.not_kept, err);
  maybe(m, 13, s.not_looked_at, err);
  // After a fault, s is only partly filled, so this test has to come before it is returned.
  if (err) return std::unexpected(*err);
  return s;
}

qor_cbor::Map PhoneStats::to_map() const {
  // Key 5 is written even when left_out is empty, because from_map refuses a report without it.
  qor_cbor::Map reasons;
  for (const auto& [reason, count] : left_out) reasons.insert(reason, count);
  return qor_cbor::Map{}
      .with(0, kPhoneStatsType)
      .with(1, on_phone)
      .with(2, stored)
      .with(3, carried)
      .with(4, to_copy)
      .with(5, std::move(reasons))
      .with_opt(6, icloud_only)
      .with_opt(7, count_7)
      .with(8, permission)
      .with_opt(9, count_9)
      .with_opt(10, edited_skipped)
      .with(11, count_11)
      .with_opt(12, not_kept)
      .with_opt(13, not_looked_at);
}

}  // namespace qor_transfer::msg
