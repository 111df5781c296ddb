// The album set's lookups and JSON, and the hashes, versions and orders
// the album list is keyed by.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "qor/state/albums/album_set.hpp"

namespace qor_state {

using nlohmann::json;

// An id still present in rows wins over any entry in moved. Otherwise moved is followed one step
// only: with a moved to b and b moved to c, find(a) looks for a row b and never goes on to c. Null
// means neither step found a row. The pointer goes into rows, so it lasts only as long as that
// vector stays unchanged.
const AlbumRow* AlbumSet::find(std::string_view id) const {
  for (const auto& row : rows)
    if (row.id == id) return &row;
  auto it = moved.find(std::string(id));
  if (it == moved.end()) return nullptr;
  for (const auto& row : rows)
    if (row.id == it->second) return &row;
  return nullptr;
}

// An album with no entry in folders is passed on as nullopt, which leaves the folder key out of
// the JSON.
json AlbumSet::json(const AlbumRow& row) const {
  auto it = folders.find(row.id);
  return album_json(row, it == folders.end() ? std::nullopt : std::optional(it->second));
}

namespace {
json person_texts(const std::vector<qor_record::ids::PersonId>& ids) {
  json out = json::array();
  for (const auto& p : ids) out.push_back(p.text());
  return out;
}
}  // namespace

// The id between "alb:" and ":all" is the rule's id, so "alb:xyz:all" (11 characters) gives
// substr(4, 3), "xyz". Any other shape or kind gives JSON null.
json rule_id_of(const AlbumRow& row) {
  if (row.kind == "trip") return "rule-trips";
  const std::string_view id = row.id;
  // The length test comes first because "alb:all" meets both the prefix and the suffix test by
  // sharing its colon, and with 7 characters size() - 8 would wrap round.
  if (row.kind == "rule" && id.size() >= 8 && id.starts_with("alb:") && id.ends_with(":all"))
    return std::string(id.substr(4, id.size() - 8));
  return nullptr;
}

json album_json(const AlbumRow& row, const std::optional<std::string>& folder) {
  json j = json::object();
  j["clash"] = row.clash;
  j["cover"] = row.cover.text();
  j["end_date"] = row.end_date;
  // Without a folder the key is absent, not null.
  if (folder) j["folder"] = *folder;
  j["hand_edited"] = row.hand_edited;
  j["id"] = row.id;
  // A row alone can't tell whether it is new: that takes an earlier list to compare with, as
  // album_changes does.
  j["is_new"] = false;
  j["kind"] = row.kind;
  j["marked_person_ids"] = person_texts(row.marked_person_ids);
  j["name"] = row.name;
  j["person_ids"] = person_texts(row.person_ids);
  j["photo_count"] = row.photos.size();
  j["rule_id"] = rule_id_of(row);
  j["start_date"] = row.start_date;
  j["version"] = row.version();
  return j;
}

}  // namespace qor_state

namespace qor_state::albums {
namespace {

// Little-endian numbers and length-prefixed texts: a rendering in which no
// two different values give the same bytes.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // The length goes first so that neighbouring texts can't run together: "ab","c" and "a","bc"
  // would otherwise give the same bytes.
  void text(std::string_view t) {
    u64(t.size());
    out_.append(t);
  }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& b) {
    out_.append(reinterpret_cast<const char*>(b.data()), N);
  }
  // The leading byte tells an absent text (one 0 byte) from an empty one (a 1, then eight zero
  // length bytes).
  void opt_text(const std::optional<std::string>& t) {
    u8(t ? 1 : 0);
    if (t) text(*t);
  }
  void setting(const qor_album::rules::Setting& s) {
    using S = qor_album::rules::Setting;
    // The index of the held alternative is the tag, so a number and a text with equal payload
    // bytes still differ. At most one of the branches below then writes the payload. Reordering
    // the variant's alternatives would change the rendering, and with it the hashes made from it.
    u8(static_cast<std::uint8_t>(s.value.index()));
    if (auto* n = std::get_if<S::Number>(&s.value)) i64(*n);
    if (auto* t = std::get_if<S::Text>(&s.value)) text(*t);
    if (auto* b = std::get_if<S::YesNo>(&s.value)) u8(*b ? 1 : 0);
    // Lists and maps nest: their elements come back through setting(), each with its own tag,
    // after a count that marks where the container ends.
    if (auto* l = std::get_if<S::List>(&s.value)) {
      u64(l->size());
      for (const auto& e : *l) setting(e);
    }
    if (auto* m = std::get_if<S::Map>(&s.value)) settings(*m);
  }
  void settings(const qor_album::rules::Settings& m) {
    u64(m.size());
    for (const auto& [k, v] : m) {
      text(k);
      setting(v);
    }
  }
  void trip_target(const qor_record::body::TripTarget& t) {
    u8(static_cast<std::uint8_t>(t.target.index()));
    if (auto* a = std::get_if<qor_record::body::TripTarget::Album>(&t.target)) text(a->album);
    if (auto* r = std::get_if<qor_record::body::TripTarget::Range>(&t.target)) {
      u64(r->start);
      u64(r->end);
    }
  }
  void hand_place(const qor_record::body::HandPlace& p) {
    using P = qor_record::body::HandPlace;
    u8(static_cast<std::uint8_t>(p.place.index()));
    if (auto* a = std::get_if<P::Album>(&p.place)) text(a->album);
    if (auto* pt = std::get_if<P::Point>(&p.place)) {
      i64(pt->lat_e7);
      i64(pt->lon_e7);
    }
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <class Int>
void put_le(std::vector<std::uint8_t>& out, Int v) {
  using U = std::make_unsigned_t<Int>;
  // Made unsigned before shifting, so negative values go out as their two's complement bytes on
  // any host: an int32 of -1 gives four 0xff bytes.
  const U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(Int); ++i)
    out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

}  // namespace

// The wall clock is unsigned. Without the cap, a reading above the int64 maximum would turn
// negative in the cast.
std::int64_t capped_ms(const qor_clock::Clock& clock) {
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(clock.wall_ms(), cap));
}

// FNV-1a, with the running hash passed in so calls can be chained. Chaining a then b equals
// hashing their concatenation, so the hash itself sees no boundary between pieces; callers need
// fixed widths or length prefixes. The multiplication wraps modulo 2^64.
std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
  return fnv(h, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Padded with zeros to 16 digits, so 255 becomes "00000000000000ff"; the 17th char holds the
// terminator.
std::string hex16(std::uint64_t h) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Each row becomes a record of fixed width, 108 bytes, which keeps fields and rows apart without
// length prefixes. The order of the rows counts: the same rows in another order give another hash.
// No rows give kFnvBasis.
std::uint64_t rows_hash(std::span<const qor_library::index::PhotoRow> rows) {
  std::uint64_t h = kFnvBasis;
  std::vector<std::uint8_t> buf;
  buf.reserve(32 + 8 + 4 + 8 + 8 + 16 + 32);
  for (const auto& r : rows) {
    buf.clear();
    buf.insert(buf.end(), r.hash.bytes.begin(), r.hash.bytes.end());
    put_le<std::int64_t>(buf, r.capture_ms.value_or(0));
    put_le<std::int32_t>(buf,
                         r.capture_offset_min.value_or(std::numeric_limits<std::int32_t>::min()));
    // The lowest int64 stands for a missing coordinate, since 0 is a real latitude and longitude.
    put_le<std::int64_t>(buf, r.lat_e7.value_or(std::numeric_limits<std::int64_t>::min()));
    put_le<std::int64_t>(buf, r.lon_e7.value_or(std::numeric_limits<std::int64_t>::min()));
    // A missing id is filled with zeros so that the fields after it keep their offsets.
    if (r.person)
      buf.insert(buf.end(), r.person->bytes.begin(), r.person->bytes.end());
    else
      buf.insert(buf.end(), 16, 0);
    if (r.source_device)
      buf.insert(buf.end(), r.source_device->bytes.begin(), r.source_device->bytes.end());
    else
      buf.insert(buf.end(), 32, 0);
    h = fnv(h, buf);
  }
  return h;
}

ReadyList ready_list(std::vector<qor_record::ids::Hash32> hashes) {
  // Sorting makes the hash depend on which hashes are present, not on the order they came in, and
  // unique needs it because it drops only neighbouring duplicates.
  std::sort(hashes.begin(), hashes.end(),
            [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::uint64_t h = kFnvBasis;
  for (const auto& x : hashes) h = fnv(h, x.bytes);
  return ReadyList{std::move(hashes), h};
}

// Renders the hand input as binary bytes for hashing, not for display. Each collection starts with
// its count and each optional part with a flag byte. A field added to the input has to be written
// here too, or a change in it would leave the key and versions as they were.
std::string hand_text(const ::qor_album::list::HandInput& hand) {
  Writer w;
  w.u64(hand.places.size());
  for (const auto& [photo, place] : hand.places) {
    w.bytes(photo.bytes);
    w.hand_place(place);
  }
  w.u64(hand.marks.size());
  for (const auto& m : hand.marks) {
    w.bytes(m.person.bytes);
    w.trip_target(m.trip);
    w.u8(m.on ? 1 : 0);
  }
  w.u64(hand.albums.size());
  for (const auto& [id, a] : hand.albums) {
    w.text(id);
    w.u8(a.created ? 1 : 0);
    w.opt_text(a.name);
    w.u64(a.photos.size());
    for (const auto& [h, in] : a.photos) {
      w.bytes(h.bytes);
      w.u8(in ? 1 : 0);
    }
    w.u64(a.splits.size());
    for (const auto& [s, n] : a.splits) {
      w.text(s);
      w.u64(n);
    }
    w.opt_text(a.merged_into);
    w.u8(a.deleted ? 1 : 0);
    // The flag is written even without a range, so the bytes that follow can't be read as its two
    // ends.
    w.u8(a.range ? 1 : 0);
    if (a.range) {
      w.u64(a.range->first);
      w.u64(a.range->second);
    }
    w.u8(a.clash ? 1 : 0);
  }
  w.u64(hand.shared.size());
  for (const auto& p : hand.shared) w.bytes(p.bytes);
  w.u64(hand.rules.size());
  for (const auto& r : hand.rules) {
    w.text(r.id);
    w.settings(r.settings.to_settings());
    w.u8(r.enabled ? 1 : 0);
    w.u64(r.version);
  }
  return w.take();
}

std::string trip_text(const qor_album::rules::TripSettings& trip) {
  Writer w;
  w.settings(trip.to_settings());
  return w.take();
}

// Photo rows and previews play no part here, so new photos leave this key unchanged while an edit
// by hand or a trip setting changes it.
std::string inputs_key(std::string_view hand, std::string_view trip) {
  return hex16(fnv(fnv(kFnvBasis, hand), trip));
}

// The base version covers the rows, the hand text and the trip text. The full version carries on
// from the same running hash with the ready count and hash, so a new ready preview changes the
// full version and leaves the base alone.
Versions album_versions(std::uint64_t rows_hash, std::string_view hand, std::string_view trip,
                        std::uint64_t ready_count, std::uint64_t ready_hash) {
  std::vector<std::uint8_t> b;
  put_le<std::uint64_t>(b, rows_hash);
  std::uint64_t h = fnv(kFnvBasis, b);
  h = fnv(fnv(h, hand), trip);
  const std::string base = hex16(h);
  // Emptied so the second hash takes in only the ready values; h already covers rows_hash.
  b.clear();
  put_le<std::uint64_t>(b, ready_count);
  put_le<std::uint64_t>(b, ready_hash);
  return Versions{hex16(fnv(h, b)), base};
}

// New ids are listed in the order of new_rows; changed counts old albums that are gone or differ
// in name, photos or times. From A, B to a renamed A and C, new_ids is [C] and changed is 2. A
// different cover alone does not count.
Changes album_changes(std::span<const AlbumRow> old_rows, std::span<const AlbumRow> new_rows) {
  // Keys and pointers refer into the two spans, which must stay in place until the function
  // returns.
  std::unordered_map<std::string_view, const AlbumRow*> old_by_id, new_by_id;
  for (const auto& r : old_rows) old_by_id.emplace(r.id, &r);
  for (const auto& r : new_rows) new_by_id.emplace(r.id, &r);
  Changes out;
  for (const auto& r : new_rows)
    if (!old_by_id.contains(r.id)) out.new_ids.push_back(r.id);
  for (const auto& o : old_rows) {
    auto it = new_by_id.find(o.id);
    if (it == new_by_id.end()) {
      ++out.changed;
      continue;
    }
    const AlbumRow& n = *it->second;
    if (n.name != o.name || n.photos != o.photos || n.start_ms != o.start_ms ||
        n.end_ms != o.end_ms)
      ++out.changed;
  }
  return out;
}

// Oldest start first, with the id settling equal starts, so the order does not depend on how the
// rows arrived. The result points into rows and must not outlive them.
std::vector<const AlbumRow*> album_folder_order(std::span<const AlbumRow> rows) {
  std::vector<const AlbumRow*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const AlbumRow* a, const AlbumRow* b) {
    if (a->start_ms != b->start_ms) return a->start_ms < b->start_ms;
    return a->id < b->id;
  });
  return out;
}

std::vector<qor_album::folders::AlbumFolder> album_folders_of(
    std::span<const AlbumRow* const> rows) {
  std::vector<qor_album::folders::AlbumFolder> out;
  out.reserve(rows.size());
  for (const AlbumRow* r : rows) {
    qor_album::folders::AlbumFolder f;
    f.id = r->id;
    f.name = r->name;
    f.photos.reserve(r->photos.size());
    // Only the hash of each pair is kept, in the album's own photo order.
    for (const auto& [h, est] : r->photos) f.photos.push_back(h);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qor_state::albums
