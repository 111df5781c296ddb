/*
 * Turns the messages of a backup session from CBOR maps into structs and back. A reader takes its
 * keys one by one through QOR_TRANSFER_READ and stops at the first fault, so the order of its
 * statements decides which error a map with several faults gets. Lists pass through Fields::maps,
 * which hands each item's map to that item's reader, and the writers mirror this by gathering
 * to_value maps in an array. Whole messages carry their type under key 0 and items do not. The
 * readers never look at key 0, so choosing the reader that fits the type is up to the caller.
 */
#include "qor/transfer/msg/backup.hpp"

#include "qor/cbor/decode.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/transfer/msg/read.hpp"

namespace qor_transfer::msg {

using qor_cbor::Array;
using qor_cbor::Value;
using qor_net::codes::ErrorCode;

// Only the version is required. An absent expectation stays an empty optional, which differs from
// an expected count of 0.
Read<SessionStart> SessionStart::from_map(const Map& m) {
  SessionStart s;
  QOR_TRANSFER_READ(s.version, Fields::uint(m, 1));
  QOR_TRANSFER_READ(s.expected_items, Fields::opt_uint(m, 2));
  QOR_TRANSFER_READ(s.expected_bytes, Fields::opt_uint(m, 3));
  return s;
}

Map SessionStart::to_map() const {
  return Map{}
      .with(0, kind::session_start)
      .with(1, version)
      .with_opt(2, expected_items)
      .with_opt(3, expected_bytes);
}

// Keys 2 and 3 come from constants, not members. The page size told to the other side is the same
// kMaxPageItems that ManifestPage::from_map enforces, so a change to it moves both together.
Map SessionAccept::to_map() const {
  return Map{}
      .with(0, kind::session_accept)
      .with(1, session_kind)
      .with(2, kFileStreams)
      .with(3, kMaxPageItems)
      .with_opt(4, room)
      .with(5, person.bytes)
      .with(6, catalogue_epoch);
}

Read<ManifestItem> ManifestItem::from_value(const Map& m) {
  ManifestItem it;
  QOR_TRANSFER_READ(it.item_id, Fields::text(m, 1, kMaxItemId));
  QOR_TRANSFER_READ(it.file_name, Fields::text(m, 2, kMaxFileName));
  QOR_TRANSFER_READ(it.size, Fields::opt_uint(m, 3));
  // Key 4 is read as unsigned, so a negative time is wrong_type(4), and a value too large for the
  // signed member is lowered to INT64_MAX instead of refused: 2^64 - 1 reads as 2^63 - 1. Key 13
  // differs: Fields::i64 refuses whatever does not fit.
  std::uint64_t taken = 0;
  QOR_TRANSFER_READ(taken, Fields::uint(m, 4));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  it.taken_ms = static_cast<std::int64_t>(taken > kMax ? kMax : taken);
  QOR_TRANSFER_READ(it.offset_min, Fields::opt_i64(m, 5));
  QOR_TRANSFER_READ(it.field_6, Fields::uint(m, 6));
  QOR_TRANSFER_READ(it.format, Fields::text(m, 7, kMaxFormat));
  QOR_TRANSFER_READ(it.flag_8, Fields::boolean(m, 8));
  // Key 9 is optional on the wire but a plain number in the struct, with 0 for absent. to_value
  // leaves a 0 out again, so an explicit 0 and a missing key are written back alike.
  std::optional<std::uint64_t> f9;
  QOR_TRANSFER_READ(f9, Fields::opt_uint(m, 9));
  it.field_9 = f9.value_or(0);
  QOR_TRANSFER_READ(it.text_10, Fields::opt_text(m, 10, kMaxLongText));
  QOR_TRANSFER_READ(it.media, Fields::uint(m, 11));
  QOR_TRANSFER_READ(it.hash, Fields::opt_hash(m, 12));
  QOR_TRANSFER_READ(it.source_modified_ms, Fields::i64(m, 13));
  QOR_TRANSFER_READ(it.source_version, Fields::opt_text(m, 14, kMaxLongText));
  QOR_TRANSFER_READ(it.field_15, Fields::opt_uint(m, 15));
  QOR_TRANSFER_READ(it.field_16, Fields::opt_uint(m, 16));
  QOR_TRANSFER_READ(it.field_17, Fields::opt_uint(m, 17));
  QOR_TRANSFER_READ(it.field_18, Fields::opt_uint(m, 18));
  return it;
}

Read<ManifestItem> ManifestItem::from_sealed_metadata(std::span<const std::uint8_t> bytes) {
  // Bytes that do not decode and a decoded value that is not a map give the same wrong_type(2).
  // Once there is a map, errors come from from_value and name the item's own keys.
  auto v = qor_cbor::decode(bytes);
  if (!v || v->as_map() == nullptr) return std::unexpected(MsgError::wrong_type(2));
  return from_value(*v->as_map());
}

// Keys with an empty optional are left out, not written as null. The result has no key 0 because
// an item is not a message by itself.
Map ManifestItem::to_value() const {
  Map m = Map{}
              .with(1, item_id)
              .with(2, file_name)
              .with_opt(3, size)
              .with(4, taken_ms)
              .with_opt(5, offset_min)
              .with(6, field_6)
              .with(7, format)
              .with(8, flag_8);
  if (field_9 != 0) m.insert(9, field_9);
  if (text_10) m.insert(10, *text_10);
  m.insert(11, media);
  if (hash) m.insert(12, hash->bytes);
  m.insert(13, source_modified_ms);
  return std::move(m)
      .with_opt(14, source_version)
      .with_opt(15, field_15)
      .with_opt(16, field_16)
      .with_opt(17, field_17)
      .with_opt(18, field_18);
}

Read<ManifestPage> ManifestPage::from_map(const Map& m) {
  ManifestPage p;
  // The list is read before the page number, so a map with neither key fails with missing(2).
  // Swapping these two reads would change the reported error.
  QOR_TRANSFER_READ(p.items, Fields::maps(m, 2, kMaxPageItems, &ManifestItem::from_value));
  QOR_TRANSFER_READ(p.page, Fields::uint(m, 1));
  std::optional<bool> last;
  QOR_TRANSFER_READ(last, Fields::opt_bool(m, 3));
  // An absent key 3 and an explicit false both mean that more pages may follow; to_map writes the
  // key only when it is true.
  p.last = last.value_or(false);
  return p;
}

Map ManifestPage::to_map() const {
  Array list;
  list.reserve(items.size());
  for (const ManifestItem& it : items) list.emplace_back(it.to_value());
  Map m = Map{}.with(0, kind::manifest_page).with(1, page).with(2, std::move(list));
  if (last) m.insert(3, true);
  return m;
}

// offset and held may be filled whatever the code is, but they go out only with the code they
// belong to: an offset of 77 in a send answer is not written. Key 6 serves two codes, which
// exclude each other, so it is inserted at most once. preview does not depend on the code.
Map AnswerItem::to_value() const {
  Map m = Map{}.with(1, item_id).with(2, static_cast<std::uint64_t>(code));
  if (code == AnswerCode::resume) m.insert(3, offset);
  if (code == AnswerCode::already_here) m.insert(4, held.bytes);
  if (preview) m.insert(5, true);
  if (code == AnswerCode::no_room) m.insert(6, ErrorCode::disk_full.code());
  if (code == AnswerCode::too_large) m.insert(6, ErrorCode::too_large.code());
  return m;
}

Map ManifestAnswer::to_map() const {
  Array list;
  list.reserve(items.size());
  for (const AnswerItem& it : items) list.emplace_back(it.to_value());
  return Map{}.with(0, kind::manifest_answer).with(1, page).with(2, std::move(list));
}

Read<HashReportItem> HashReportItem::from_value(const Map& m) {
  HashReportItem it;
  QOR_TRANSFER_READ(it.item_id, Fields::text(m, 1, kMaxItemId));
  QOR_TRANSFER_READ(it.hash, Fields::hash(m, 2));
  QOR_TRANSFER_READ(it.size, Fields::uint(m, 3));
  return it;
}

Map HashReportItem::to_value() const {
  return Map{}.with(1, item_id).with(2, hash.bytes).with(3, size);
}

Read<HashReport> HashReport::from_map(const Map& m) {
  HashReport r;
  // The limit is the one used for a manifest page, and it is checked before any item is read: 501
  // items give above_limit(1) even if none of them is a map.
  QOR_TRANSFER_READ(r.items, Fields::maps(m, 1, kMaxPageItems, &HashReportItem::from_value));
  return r;
}

Map HashReport::to_map() const {
  Array list;
  list.reserve(items.size());
  for (const HashReportItem& it : items) list.emplace_back(it.to_value());
  return Map{}.with(0, kind::hash_report).with(1, std::move(list));
}

// Numbers are checked for kind only. An unknown part or an offset beyond the size still reads, so
// judging them is left to the code that uses the header. A missing photo hash is accepted, a
// malformed one is wrong_type(5).
Read<FileHeader> FileHeader::from_map(const Map& m) {
  FileHeader h;
  QOR_TRANSFER_READ(h.item_id, Fields::text(m, 1, kMaxItemId));
  QOR_TRANSFER_READ(h.part, Fields::uint(m, 2));
  QOR_TRANSFER_READ(h.offset, Fields::uint(m, 3));
  QOR_TRANSFER_READ(h.size, Fields::uint(m, 4));
  QOR_TRANSFER_READ(h.photo_hash, Fields::opt_hash(m, 5));
  return h;
}

Map FileHeader::to_map() const {
  Map m =
      Map{}.with(0, kind::file_header).with(1, item_id).with(2, part).with(3, offset).with(4, size);
  if (photo_hash) m.insert(5, photo_hash->bytes);
  return m;
}

// Unlike the photo hash of the header, the hash is required here.
Read<FileDone> FileDone::from_map(const Map& m) {
  FileDone d;
  QOR_TRANSFER_READ(d.item_id, Fields::text(m, 1, kMaxItemId));
  QOR_TRANSFER_READ(d.part, Fields::uint(m, 2));
  QOR_TRANSFER_READ(d.hash, Fields::hash(m, 3));
  QOR_TRANSFER_READ(d.size, Fields::uint(m, 4));
  return d;
}

Map FileDone::to_map() const {
  return Map{}
      .with(0, kind::file_done)
      .with(1, item_id)
      .with(2, part)
      .with(3, hash.bytes)
      .with(4, size);
}

// Two message types share this layout, so the caller passes the type for key 0. Key 4 appears only
// when true; its absence means false.
Map Stored::to_map(std::uint64_t type) const {
  Map m = Map{}.with(0, type).with(1, item_id).with(2, part).with(3, hash.bytes);
  if (already_held) m.insert(4, true);
  m.insert(5, sent_ms);
  return m;
}

Map FileRefused::to_map() const {
  return Map{}
      .with(0, kind::file_refused)
      .with(1, item_id)
      .with(2, part)
      .with(3, code)
      .with(4, advice);
}

// Keys 1 and 5 may be absent, keys 2 to 4 may not. Key 1 is still read first, so a text there is
// reported ahead of a missing key 2.
Read<SessionEnd> SessionEnd::from_map(const Map& m) {
  SessionEnd e;
  QOR_TRANSFER_READ(e.field_1, Fields::opt_uint(m, 1));
  QOR_TRANSFER_READ(e.field_2, Fields::uint(m, 2));
  QOR_TRANSFER_READ(e.field_3, Fields::uint(m, 3));
  QOR_TRANSFER_READ(e.field_4, Fields::uint(m, 4));
  QOR_TRANSFER_READ(e.field_5, Fields::opt_uint(m, 5));
  return e;
}

Map SessionEnd::to_map() const {
  return Map{}
      .with(0, kind::session_end)
      .with_opt(1, field_1)
      .with(2, field_2)
      .with(3, field_3)
      .with(4, field_4)
      .with_opt(5, field_5);
}

Map SessionSummary::to_map() const {
  return Map{}.with(0, kind::session_summary).with(1, photos).with(2, now_ms);
}

// Both lists are written even when empty; only key 3 depends on its value. The length is not
// limited here, so long lists have to be cut into slices before they are put in a Recheck.
Map Recheck::to_map() const {
  Map m =
      Map{}.with(0, kind::recheck).with(1, hashes_value(missing)).with(2, hashes_value(deleted));
  if (more) m.insert(3, true);
  return m;
}

}  // namespace qor_transfer::msg
