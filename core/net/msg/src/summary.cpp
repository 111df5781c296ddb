#include <algorithm>

#include "qor/cbor/encode.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/record/formats/crypto.hpp"
#include "read.hpp"

namespace qor_net::msg {

namespace {

// A line's fault is a fault of the whole list: key 1 of the Summary.
Read<SummaryLog> line_of(const qor_cbor::Value& v) {
  const auto wrong = std::unexpected(MsgError::wrong_type(1));
  const Map* m = v.as_map();
  if (m == nullptr) return wrong;
  auto log = m->get_fixed<32>(1);
  auto count = m->get_uint(2);
  auto head = m->get_fixed<32>(3);
  if (!log || !count || !head) return wrong;
  return SummaryLog{qor_record::ids::DeviceId{*log}, *count, qor_record::ids::Hash32{*head}};
}

}  // namespace

Map SummaryLog::to_map() const {
  return Map{}.with(1, log.bytes).with(2, count).with(3, head.bytes);
}

namespace {

// The lines in written order; sorting pointers leaves the lines uncopied.
std::vector<const SummaryLog*> sorted_lines(const std::vector<SummaryLog>& logs) {
  std::vector<const SummaryLog*> order;
  order.reserve(logs.size());
  for (const auto& l : logs) order.push_back(&l);
  std::stable_sort(order.begin(), order.end(), [](const SummaryLog* a, const SummaryLog* b) {
    return a->log.bytes < b->log.bytes;
  });
  return order;
}

void write_fixed(Bytes& out, const std::array<std::uint8_t, 32>& b) {
  qor_cbor::write_head(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

qor_cbor::Value summary_logs_value(const std::vector<SummaryLog>& logs) {
  qor_cbor::Array out;
  out.reserve(logs.size());
  for (const SummaryLog* l : sorted_lines(logs)) out.emplace_back(l->to_map());
  return qor_cbor::Value(std::move(out));
}

Digest summary_digest(const std::vector<SummaryLog>& logs) {
  // The encoding of summary_logs_value written head by head: a summary
  // of every author is hashed at each session's start, and building the
  // value tree first costs many times the hash.
  Bytes out;
  out.reserve(9 + logs.size() * 80);
  qor_cbor::write_head(out, 4, logs.size());
  for (const SummaryLog* l : sorted_lines(logs)) {
    qor_cbor::write_head(out, 5, 3);
    qor_cbor::write_head(out, 0, 1);
    write_fixed(out, l->log.bytes);
    qor_cbor::write_head(out, 0, 2);
    qor_cbor::write_head(out, 0, l->count);
    qor_cbor::write_head(out, 0, 3);
    write_fixed(out, l->head.bytes);
  }
  return qor_record::crypto::blake3_256(out).bytes;
}

Summary Summary::make(std::vector<SummaryLog> logs, std::uint64_t record_kind) {
  std::stable_sort(logs.begin(), logs.end(), [](const SummaryLog& a, const SummaryLog& b) {
    return a.log.bytes < b.log.bytes;
  });
  Summary s;
  s.digest = summary_digest(logs);
  s.logs = std::move(logs);
  s.record_kind = record_kind;
  return s;
}

Map Summary::to_map() const {
  return Map{}.with(0, type).with(1, summary_logs_value(logs)).with(2, digest).with(3, record_kind);
}

Read<Summary> Summary::from_map(const Map& m) {
  Summary s;
  const qor_cbor::Array* lines = nullptr;
  // No count limit of its own: the frame's size bounds it.
  QOR_MSG_READ(lines, Fields::array(m, 1, detail::no_count_limit));
  s.logs.reserve(lines->size());
  for (const auto& v : *lines) {
    SummaryLog line;
    QOR_MSG_READ(line, line_of(v));
    s.logs.push_back(line);
  }
  QOR_MSG_READ(s.digest, Fields::fixed<32>(m, 2));
  QOR_MSG_READ(s.record_kind, Fields::uint(m, 3));
  return s;
}

}  // namespace qor_net::msg
