/*
 * Turns the replica message structs into CBOR maps with small integer keys and back. A reader
 * fills a local struct key by key, and QOR_TRANSFER_READ leaves at the first error, so the order
 * of the reads decides which fault is reported when a map has several. List messages pass an
 * element reader or writer to a shared list helper, which is how items, buckets and year filters
 * are handled inside larger messages. Writers put the message kind at key 0, which the readers
 * ignore, so the caller must have chosen the right reader. Nothing is shared between calls.
 */
#include "qor/transfer/replica_msg/replica_msg.hpp"

#include <algorithm>
#include <limits>

#include "qor/net/codes/error_code.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/transfer/msg/read.hpp"

namespace qor_transfer::replica_msg {

using msg::Fields;
using qor_cbor::Array;
using qor_net::codes::ErrorCode;

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxI64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Refuses a number that is too wide instead of cutting it down: 4294967295 passes, 4294967296
// gives wrong_type(key).
Read<std::uint32_t> u32(const Map& m, std::uint64_t key) {
  auto n = Fields::uint(m, key);
  if (!n) return std::unexpected(n.error());
  if (*n > kMaxU32) return std::unexpected(MsgError::wrong_type(key));
  return static_cast<std::uint32_t>(*n);
}

// Only a missing key reads as no value. A key that is present must pass u32, so a height of -1 is
// an error and is not treated as absent.
Read<std::optional<std::uint32_t>> opt_u32(const Map& m, std::uint64_t key) {
  if (m.get_u(key) == nullptr) return std::nullopt;
  auto n = u32(m, key);
  if (!n) return std::unexpected(n.error());
  return *n;
}

// An unsigned time that must fit a signed 64-bit field.
Read<std::int64_t> ms_of(const Map& m, std::uint64_t key) {
  auto n = Fields::uint(m, key);
  if (!n) return std::unexpected(n.error());
  // Without this bound the cast would turn 2^63 into a negative time, which not_negative would
  // then write back as 0.
  if (*n > kMaxI64) return std::unexpected(MsgError::wrong_type(key));
  return static_cast<std::int64_t>(*n);
}

// Sixteen zero bytes are returned as they are. Only item_from_map turns them into no owner; bucket
// keys and year filters keep them as an owner value.
Read<qor_library::replica::Owner> owner_of(const Map& m, std::uint64_t key) {
  return Fields::fixed<16>(m, key);
}

// Times are unsigned on the wire, so the sign is lost for good: -7 is written as 0 and reads back
// as 0.
std::uint64_t not_negative(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// Keeps the order of the items and checks no count. Staying within the kMax limits, which the
// readers enforce, is left to whoever fills the list.
template <class T, class F>
Value list_of(const std::vector<T>& items, F&& to_value) {
  Array out;
  out.reserve(items.size());
  for (const T& it : items) out.emplace_back(to_value(it));
  return Value(std::move(out));
}

Read<NeedItem> need_item_of(const Map& m) {
  NeedItem n;
  QOR_TRANSFER_READ(n.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(n.part, Fields::uint(m, 2));
  std::optional<std::uint64_t> offset;
  QOR_TRANSFER_READ(offset, Fields::opt_uint(m, 3));
  // A missing offset and a sent 0 mean the same, which lets Need::to_map leave the key out when
  // the offset is 0.
  n.offset = offset.value_or(0);
  return n;
}

Read<StoredEntry> stored_entry_of(const Map& m) {
  StoredEntry e;
  QOR_TRANSFER_READ(e.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(e.part, Fields::uint(m, 2));
  return e;
}

Read<YearOf> year_of(const Map& m) {
  YearOf y;
  QOR_TRANSFER_READ(y.first, owner_of(m, 1));
  QOR_TRANSFER_READ(y.second, u32(m, 2));
  return y;
}

}  // namespace

// The local capture text is not written, so an item that carries one does not compare equal after
// a round trip.
Map item_to_value(const ReplicaItem& item) {
  Map m = Map{}
              .with(1, item.hash.bytes)
              .with(2, item.size)
              .with(3, item.rel_path)
              .with(4, item.person ? item.person->bytes : qor_library::replica::Owner{})
              .with(5, not_negative(item.capture_ms))
              .with_opt(6, item.capture_offset_min)
              .with(7, std::uint64_t{item.media});
  // Keys 8 and 9 are inserted by hand because what is written is not the optional's own content
  // but the id's inner bytes and a two-element array.
  if (item.source_device) m.insert(8, item.source_device->bytes);
  if (item.coords) m.insert(9, Value::array({item.coords->first, item.coords->second}));
  return std::move(m)
      .with(10, item.previews)
      .with_opt(11, item.width)
      .with_opt(12, item.height)
      .with_opt(13, item.duration_ms)
      .with(15, not_negative(item.mtime_ms));
}

Read<ReplicaItem> item_from_value(const Value& v) {
  const Map* m = v.as_map();
  // A value that is not a map has no faulty key of its own, so key 1 stands in for it in the
  // error.
  if (m == nullptr) return std::unexpected(MsgError::wrong_type(1));
  return item_from_map(*m);
}

// The order of reads is part of the behaviour: with a 15-byte owner and no hash the answer is
// wrong_type(4), not missing(1). Keys it does not ask for, such as 14 or 40, are ignored.
Read<ReplicaItem> item_from_map(const Map& m) {
  ReplicaItem it;
  qor_library::replica::Owner owner{};
  QOR_TRANSFER_READ(owner, owner_of(m, 4));
  if (owner != qor_library::replica::Owner{}) it.person = qor_record::ids::PersonId{owner};
  if (const Value* c = m.get_u(9)) {
    const Array* pair = c->as_array();
    // The size must be checked before elements 0 and 1 are indexed; an array of three is refused,
    // not shortened.
    if (pair == nullptr || pair->size() != 2) return std::unexpected(MsgError::wrong_type(9));
    auto lat = Fields::as_i64((*pair)[0]);
    auto lon = Fields::as_i64((*pair)[1]);
    if (!lat || !lon) return std::unexpected(MsgError::wrong_type(9));
    it.coords = std::pair(*lat, *lon);
  }
  QOR_TRANSFER_READ(it.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(it.size, Fields::uint(m, 2));
  QOR_TRANSFER_READ(it.rel_path, Fields::text(m, 3, kMaxPath));
  QOR_TRANSFER_READ(it.capture_ms, ms_of(m, 5));
  std::optional<std::int64_t> offset;
  QOR_TRANSFER_READ(offset, Fields::opt_i64(m, 6));
  if (offset) {
    // The reader hands over 64 bits but the field has 32, and negative offsets are valid: -2^31
    // passes, 2^31 is refused.
    if (*offset < std::numeric_limits<std::int32_t>::min() ||
        *offset > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(MsgError::wrong_type(6));
    }
    it.capture_offset_min = static_cast<std::int32_t>(*offset);
  }
  std::uint64_t media = 0;
  QOR_TRANSFER_READ(media, Fields::uint(m, 7));
  // The field is one byte, so without this check the cast would make 256 into 0.
  if (media > 255) return std::unexpected(MsgError::wrong_type(7));
  it.media = static_cast<std::uint8_t>(media);
  std::optional<std::array<std::uint8_t, 32>> device;
  QOR_TRANSFER_READ(device, Fields::opt_fixed<32>(m, 8));
  if (device) it.source_device = qor_record::ids::DeviceId{*device};
  QOR_TRANSFER_READ(it.previews, Fields::uint(m, 10));
  QOR_TRANSFER_READ(it.width, opt_u32(m, 11));
  QOR_TRANSFER_READ(it.height, opt_u32(m, 12));
  QOR_TRANSFER_READ(it.duration_ms, Fields::opt_uint(m, 13));
  QOR_TRANSFER_READ(it.mtime_ms, ms_of(m, 15));
  return it;
}

// bucket_to_value adds keys 4 to 6 to this same map, so a bucket's key is not nested and numbers 1
// to 3 must keep their meaning in both forms.
Map bucket_key_to_value(const BucketKey& k) {
  return Map{}.with(1, k.owner).with(2, k.year).with(3, k.month);
}

Read<BucketKey> bucket_key_from_value(const Map& m) {
  BucketKey k;
  QOR_TRANSFER_READ(k.owner, owner_of(m, 1));
  QOR_TRANSFER_READ(k.year, u32(m, 2));
  QOR_TRANSFER_READ(k.month, u32(m, 3));
  return k;
}

Map bucket_to_value(const Bucket& b) {
  return bucket_key_to_value(b.key).with(4, b.count).with(5, b.bytes).with(6, b.digest.bytes);
}

Read<Bucket> bucket_from_value(const Map& m) {
  Bucket b;
  // The whole bucket map goes in, since the key's three fields lie beside the count, bytes and
  // digest; the key reader ignores 4 to 6.
  QOR_TRANSFER_READ(b.key, bucket_key_from_value(m));
  QOR_TRANSFER_READ(b.count, Fields::uint(m, 4));
  QOR_TRANSFER_READ(b.bytes, Fields::uint(m, 5));
  QOR_TRANSFER_READ(b.digest, Fields::hash(m, 6));
  return b;
}

Read<ReplicaStart> ReplicaStart::from_map(const Map& m) {
  ReplicaStart s;
  QOR_TRANSFER_READ(s.scope, Fields::uint(m, 1));
  const Array* albums = nullptr;
  QOR_TRANSFER_READ(albums, Fields::opt_array(m, 2, kMaxAlbumTexts));
  // The pointer is used without a null test: a successful opt_array must point to an array even
  // when key 2 is absent, in which case it is empty.
  s.albums.reserve(albums->size());
  for (const Value& a : *albums) {
    const std::string* t = a.as_text();
    if (t == nullptr) return std::unexpected(MsgError::wrong_type(2));
    // The limit counts bytes, not characters, and one text that is too long refuses the whole
    // message.
    if (t->size() > kMaxAlbumText) return std::unexpected(MsgError::above_limit(2));
    s.albums.push_back(*t);
  }
  QOR_TRANSFER_READ(s.photos, Fields::opt_hashes(m, 3, kMaxNamed));
  std::optional<bool> first;
  QOR_TRANSFER_READ(first, Fields::opt_bool(m, 4));
  s.first_copy = first.value_or(false);
  return s;
}

// Defaults are left out, so a default ReplicaStart writes only keys 0 and 1, and from_map turns
// the absent keys back into empty lists and false.
Map ReplicaStart::to_map() const {
  Map m = Map{}.with(0, kind::replica_start).with(1, scope);
  if (!albums.empty()) m.insert(2, Value(albums));
  if (!photos.empty()) m.insert(3, msg::hashes_value(photos));
  if (first_copy) m.insert(4, true);
  return m;
}

Read<ReplicaAccept> ReplicaAccept::from_map(const Map& m) {
  ReplicaAccept a;
  QOR_TRANSFER_READ(a.sends, Fields::uint(m, 1));
  return a;
}

Map ReplicaAccept::to_map() const { return Map{}.with(0, kind::replica_accept).with(1, sends); }

// The level is kept as sent, even when it is neither 1 nor 2, so writing the message back does not
// change it.
Read<InventoryRequest> InventoryRequest::from_map(const Map& m) {
  InventoryRequest r;
  QOR_TRANSFER_READ(r.level, Fields::uint(m, 1));
  QOR_TRANSFER_READ(r.filter, Fields::opt_maps(m, 2, kMaxBuckets, year_of));
  return r;
}

Map InventoryRequest::to_map() const {
  Map m = Map{}.with(0, kind::inventory_request).with(1, level);
  if (!filter.empty()) {
    m.insert(2, list_of(filter,
                        [](const YearOf& y) { return Map{}.with(1, y.first).with(2, y.second); }));
  }
  return m;
}

// The bucket list is read as required, unlike the filter of InventoryRequest. That is why to_map
// writes an empty array when there are no buckets.
Read<Inventory> Inventory::from_map(const Map& m) {
  Inventory inv;
  QOR_TRANSFER_READ(inv.level, Fields::uint(m, 1));
  QOR_TRANSFER_READ(inv.buckets, Fields::maps(m, 2, kMaxBuckets, bucket_from_value));
  std::optional<bool> more;
  QOR_TRANSFER_READ(more, Fields::opt_bool(m, 3));
  inv.more = more.value_or(false);
  QOR_TRANSFER_READ(inv.listed_ms, Fields::uint(m, 4));
  return inv;
}

Map Inventory::to_map() const {
  Map m = Map{}.with(0, kind::inventory).with(1, level).with(2, list_of(buckets, bucket_to_value));
  if (more) m.insert(3, true);
  m.insert(4, listed_ms);
  return m;
}

// The cursor's bytes are carried without being looked at, and the optional keeps an absent cursor
// apart from an empty one.
Read<ListRequest> ListRequest::from_map(const Map& m) {
  ListRequest r;
  QOR_TRANSFER_READ(r.keys, Fields::maps(m, 1, kMaxBuckets, bucket_key_from_value));
  QOR_TRANSFER_READ(r.cursor, Fields::opt_bytes(m, 2));
  return r;
}

Map ListRequest::to_map() const {
  return Map{}
      .with(0, kind::list_request)
      .with(1, list_of(keys, bucket_key_to_value))
      .with_opt(2, cursor);
}

// One bad item refuses the whole page, and the error names the key inside the item: an item
// without a path gives missing(3), although the page itself has no key 3.
Read<ListPage> ListPage::from_map(const Map& m) {
  ListPage p;
  QOR_TRANSFER_READ(p.items, Fields::maps(m, 1, kMaxListItems, item_from_map));
  QOR_TRANSFER_READ(p.cursor, Fields::opt_bytes(m, 2));
  return p;
}

Map ListPage::to_map() const {
  return Map{}.with(0, kind::list_page).with(1, list_of(items, item_to_value)).with_opt(2, cursor);
}

Read<Need> Need::from_map(const Map& m) {
  Need n;
  QOR_TRANSFER_READ(n.items, Fields::maps(m, 1, kMaxNamed, need_item_of));
  return n;
}

Map Need::to_map() const {
  return Map{}.with(0, kind::need).with(1, list_of(items, [](const NeedItem& n) {
                                          Map one = Map{}.with(1, n.hash.bytes).with(2, n.part);
                                          if (n.offset != 0) one.insert(3, n.offset);
                                          return one;
                                        }));
}

Read<FileHeader> FileHeader::from_map(const Map& m) {
  FileHeader h;
  QOR_TRANSFER_READ(h.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(h.part, Fields::uint(m, 2));
  QOR_TRANSFER_READ(h.offset, Fields::uint(m, 3));
  QOR_TRANSFER_READ(h.size, Fields::uint(m, 4));
  QOR_TRANSFER_READ(h.path, Fields::text(m, 5, kMaxPath));
  return h;
}

// The offset is written even when it is 0, because from_map requires key 3 here; only the entries
// of Need may omit it.
Map FileHeader::to_map() const {
  return Map{}
      .with(0, kind::file_header)
      .with(1, hash.bytes)
      .with(2, part)
      .with(3, offset)
      .with(4, size)
      .with(5, path);
}

Read<FileDone> FileDone::from_map(const Map& m) {
  FileDone d;
  QOR_TRANSFER_READ(d.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(d.part, Fields::uint(m, 2));
  return d;
}

Map FileDone::to_map() const {
  return Map{}.with(0, kind::file_done).with(1, hash.bytes).with(2, part);
}

Read<Stored> Stored::from_map(const Map& m) {
  Stored s;
  QOR_TRANSFER_READ(s.entries, Fields::maps(m, 1, kMaxNamed, stored_entry_of));
  QOR_TRANSFER_READ(s.copy, Fields::uint(m, 2));
  return s;
}

Map Stored::to_map() const {
  return Map{}
      .with(0, kind::stored)
      .with(1, list_of(entries,
                       [](const StoredEntry& e) {
                         return Map{}.with(1, e.hash.bytes).with(2, e.part);
                       }))
      .with(2, copy);
}

Read<ConfirmQuery> ConfirmQuery::from_map(const Map& m) {
  ConfirmQuery q;
  QOR_TRANSFER_READ(q.hashes, Fields::hashes(m, 1, kMaxNamed));
  return q;
}

Map ConfirmQuery::to_map() const {
  return Map{}.with(0, kind::confirm_query).with(1, msg::hashes_value(hashes));
}

// Both lists are required and limited separately, so one answer can hold up to 500 hashes of each
// sort. An empty list is still written as an empty array.
Read<ConfirmAnswer> ConfirmAnswer::from_map(const Map& m) {
  ConfirmAnswer a;
  QOR_TRANSFER_READ(a.held, Fields::hashes(m, 1, kMaxNamed));
  QOR_TRANSFER_READ(a.not_held, Fields::hashes(m, 2, kMaxNamed));
  return a;
}

Map ConfirmAnswer::to_map() const {
  return Map{}
      .with(0, kind::confirm_answer)
      .with(1, msg::hashes_value(held))
      .with(2, msg::hashes_value(not_held));
}

// Works on the bare number, so a code that has no name in this build also gets advice 2.
std::uint64_t advice_for(std::uint64_t code) {
  if (code == ErrorCode::range_invalid.code()) return 1;
  if (code == ErrorCode::role_not_allowed.code() || code == ErrorCode::not_found.code()) return 3;
  return 2;
}

FileFailed FileFailed::of(const Hash32& hash, std::uint64_t part, std::uint64_t code) {
  // Filled by position: part, code and advice are all 64-bit numbers, so reordering them in the
  // struct would still compile and put values in the wrong fields.
  return FileFailed{hash, part, code, advice_for(code)};
}

// The advice is taken from the message and not worked out again from the code, so it is whatever
// the sender chose.
Read<FileFailed> FileFailed::from_map(const Map& m) {
  FileFailed f;
  QOR_TRANSFER_READ(f.hash, Fields::hash(m, 1));
  QOR_TRANSFER_READ(f.part, Fields::uint(m, 2));
  QOR_TRANSFER_READ(f.code, Fields::uint(m, 3));
  QOR_TRANSFER_READ(f.advice, Fields::uint(m, 4));
  return f;
}

Map FileFailed::to_map() const {
  return Map{}
      .with(0, kind::file_failed)
      .with(1, hash.bytes)
      .with(2, part)
      .with(3, code)
      .with(4, advice);
}

Read<PassEnd> PassEnd::from_map(const Map& m) {
  PassEnd p;
  QOR_TRANSFER_READ(p.complete, Fields::boolean(m, 1));
  QOR_TRANSFER_READ(p.listed_ms, Fields::uint(m, 2));
  QOR_TRANSFER_READ(p.missing, Fields::opt_uint(m, 3));
  // Read with get_text and not through Fields, so a number or another text at key 4 is no error:
  // the flag stays false and the rest of the message is used. The null test has to come before the
  // comparison.
  const std::string* reason = m.get_text(4);
  p.mass_change = reason != nullptr && *reason == kMassChange;
  return p;
}

Map PassEnd::to_map() const {
  Map m = Map{}.with(0, kind::pass_end).with(1, complete).with(2, listed_ms).with_opt(3, missing);
  if (mass_change) m.insert(4, kMassChange);
  return m;
}

// A Bye counts by its type alone and its body is not read. An Error whose body fails to read gives
// false, so it does not end the session.
bool ends_session(std::uint64_t type, const Map& m) {
  if (type == qor_net::msg::Bye::type) return true;
  if (type != qor_net::msg::ErrorMsg::type) return false;
  auto e = qor_net::msg::ErrorMsg::from_map(m);
  return e && e->fatal;
}

}  // namespace qor_transfer::replica_msg
