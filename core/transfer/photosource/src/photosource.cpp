/*
 * Reads a browsing device's timeline query from a CBOR map and writes the pages, album lists and
 * photo details that answer it. Reading stops at the first fault and returns it with its key.
 * Writing cannot fail: optional values that are unset get no key, and flags appear as 1 or not at
 * all. The photo writer is shared by pages and details, and the person list by queries and albums.
 */
#include "qor/transfer/photosource/photosource.hpp"

#include "qor/transfer/msg/read.hpp"

namespace qor_transfer::photosource {

using qor_cbor::Array;
using qor_cbor::Value;

// Applied when limit() is called, not while reading, so a query for 0 or 501 keeps that number and
// to_map writes it unchanged, while limit() gives 1 or 500.
std::uint64_t page_size_of(std::optional<std::uint64_t> asked) {
  if (!asked) return kDefaultPageSize;
  if (*asked == 0) return 1;
  return *asked > kMaxPageSize ? kMaxPageSize : *asked;
}

namespace {

constexpr std::size_t kDateBytes = 10;
// Separates two errors: a text of 11 to 16 bytes is a malformed date (wrong_type), one of 17 or
// more is above_limit.
constexpr std::size_t kDateTooLong = 17;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The length is tested first, which keeps the fixed positions below inside the string.
bool is_date(const std::string& t) {
  if (t.size() != kDateBytes || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(t[i])) return false;
  }
  const int month = (t[5] - '0') * 10 + (t[6] - '0');
  const int day = (t[8] - '0') * 10 + (t[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Gives an array even for no persons; the caller decides whether an empty one is written. An album
// writes it, a query leaves the key out.
Value persons_value(const std::vector<PersonId>& persons) {
  Array out;
  out.reserve(persons.size());
  for (const PersonId& p : persons) out.emplace_back(p.bytes);
  return Value(std::move(out));
}

}  // namespace

Read<std::optional<std::string>> date_of(const Map& m, std::uint64_t key) {
  const Value* v = m.get_u(key);
  if (v == nullptr) return std::nullopt;
  const std::string* t = v->as_text();
  if (t == nullptr) return std::unexpected(MsgError::wrong_type(key));
  if (t->size() >= kDateTooLong) return std::unexpected(MsgError::above_limit(key));
  if (!is_date(*t)) return std::unexpected(MsgError::wrong_type(key));
  return *t;
}

Read<TimelineQuery> TimelineQuery::from_map(const Map& m) {
  TimelineQuery q;
  const Array* persons = nullptr;
  // Key 3 comes first because the order of the reads decides which fault is reported. The pointer
  // is used at once, so an absent key has to yield an empty array and not null.
  QOR_TRANSFER_READ(persons, Fields::opt_array(m, 3, kMaxPersons));
  q.persons.reserve(persons->size());
  for (const Value& p : *persons) {
    // One entry that is not exactly 16 bytes refuses the whole query; skipping it could leave the
    // list empty, which means everyone.
    auto id = p.as_fixed<16>();
    if (!id) return std::unexpected(MsgError::wrong_type(3));
    q.persons.push_back(PersonId{*id});
  }
  QOR_TRANSFER_READ(q.cursor, Fields::opt_bytes(m, 1));
  if (q.cursor && q.cursor->size() > kMaxCursor) return std::unexpected(MsgError::above_limit(1));
  QOR_TRANSFER_READ(q.page_size, Fields::opt_uint(m, 2));
  QOR_TRANSFER_READ(q.first_day, date_of(m, 4));
  QOR_TRANSFER_READ(q.last_day, date_of(m, 5));
  QOR_TRANSFER_READ(q.known_version, Fields::opt_uint(m, 6));
  return q;
}

Map TimelineQuery::to_map() const {
  Map m = Map{}.with(0, kind::timeline_query).with_opt(1, cursor).with_opt(2, page_size);
  // An absent key 3 reads back as an empty list, so nothing is lost by leaving it out.
  if (!persons.empty()) m.insert(3, persons_value(persons));
  return std::move(m).with_opt(4, first_day).with_opt(5, last_day).with_opt(6, known_version);
}

// Writes no key 0, because the caller owns the map: in a page it is a nested map without a type,
// in PhotoInfo it already holds the message type.
void item_into(Map& m, const PhotoItem& item) {
  m.insert(1, item.hash.bytes);
  m.insert(2, item.size);
  if (item.person) m.insert(4, item.person->bytes);
  m.insert(5, item.capture_ms);
  if (item.offset_min) m.insert(6, *item.offset_min);
  m.insert(7, item.media);
  if (item.coords) m.insert(9, Value::array({item.coords->first, item.coords->second}));
  if (item.width) m.insert(11, *item.width);
  if (item.height) m.insert(12, *item.height);
  if (item.duration_ms) m.insert(13, *item.duration_ms);
  if (item.album_mark) m.insert(16, 1);
  m.insert(17, item.availability);
}

Map PhotoPage::to_map() const {
  Array list;
  list.reserve(items.size());
  for (const PhotoItem& it : items) {
    Map one;
    item_into(one, it);
    list.emplace_back(std::move(one));
  }
  Map m =
      Map{}.with(0, kind::photo_page).with(1, std::move(list)).with_opt(2, cursor).with(3, version);
  if (unchanged) m.insert(4, 1);
  return m;
}

// An album is nested in AlbumList, so it has no message type of its own.
Map AlbumItem::to_map() const {
  Map m = Map{}
              .with(1, id)
              .with(2, name)
              .with(3, album_kind)
              .with(4, first_day)
              .with(5, last_day)
              .with(6, count)
              .with(7, persons_value(people));
  if (cover) m.insert(8, cover->bytes);
  return std::move(m).with_opt(9, place);
}

Map AlbumList::to_map() const {
  Array list;
  list.reserve(albums.size());
  for (const AlbumItem& a : albums) list.emplace_back(a.to_map());
  Map m = Map{}.with(0, kind::album_list).with(1, std::move(list)).with(2, version);
  if (unchanged) m.insert(3, 1);
  return m;
}

Map PhotoInfo::to_map() const {
  Map m = Map{}.with(0, kind::photo_info);
  // The method is const and item_into writes key 16 whenever the mark is set, so the mark is
  // cleared on a copy. Keys 18 and 19 then follow the item's highest key, 17, without a clash.
  PhotoItem plain = item;
  plain.album_mark = false;
  item_into(m, plain);
  return std::move(m).with(18, Value(albums)).with_opt(19, file_name);
}

}  // namespace qor_transfer::photosource
