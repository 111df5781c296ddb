#pragma once
// What a phone or Viewer browses through the fetch protocol
// ("qor/fetch/1"): the timeline query it sends, and the photo pages, album
// list and photo details this computer answers with. The query's reader
// checks its keys in the order 3, 1, 2, 4, 5, 6 and gives the first fault.
//
//   auto q = TimelineQuery::from_map(map);    // Read<TimelineQuery>
//   Map page = PhotoPage{items, next, version}.to_map();

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/cbor/value.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/transfer/msg/fields.hpp"

namespace qor_transfer::photosource {

using msg::Fields;
using msg::Hash32;
using msg::MsgError;
using msg::Read;
using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_record::ids::PersonId;

// Message types of the fetch protocol.
namespace kind {
inline constexpr std::uint64_t timeline_query = 16;
inline constexpr std::uint64_t photo_page = 17;
inline constexpr std::uint64_t get_albums = 18;
inline constexpr std::uint64_t album_list = 19;
inline constexpr std::uint64_t get_album_photos = 20;
inline constexpr std::uint64_t get_blob = 21;
inline constexpr std::uint64_t blob_header = 22;
inline constexpr std::uint64_t get_globe = 23;
inline constexpr std::uint64_t globe = 24;
inline constexpr std::uint64_t get_photo_info = 25;
inline constexpr std::uint64_t photo_info = 26;
// A request this computer does not offer.
inline constexpr std::uint64_t not_offered = 27;
}  // namespace kind

inline constexpr std::size_t kMaxPersons = 64;
inline constexpr std::size_t kMaxCursor = 256;
inline constexpr std::uint64_t kDefaultPageSize = 200;
inline constexpr std::uint64_t kMaxPageSize = 500;

// The page size a request asks for: absent 200, 0 counts as 1, above 500
// counts as 500.
std::uint64_t page_size_of(std::optional<std::uint64_t> asked);

// An optional "YYYY-MM-DD" under `key`: a text, shorter than 17 bytes
// (else above_limit), of exactly that form with a month 01-12 and a day
// 01-31 (else wrong_type). The day is not checked against its month.
Read<std::optional<std::string>> date_of(const Map& m, std::uint64_t key);

struct TimelineQuery {
  std::vector<PersonId> persons;               // key 3, at most 64; empty: everyone
  std::optional<Bytes> cursor;                 // key 1, at most 256 bytes
  std::optional<std::uint64_t> page_size;      // key 2, as asked
  std::optional<std::string> first_day;        // key 4
  std::optional<std::string> last_day;         // key 5
  std::optional<std::uint64_t> known_version;  // key 6

  static Read<TimelineQuery> from_map(const Map& m);
  Map to_map() const;
  std::uint64_t limit() const { return page_size_of(page_size); }
  bool operator==(const TimelineQuery&) const = default;
};

// Availability bits of a photo item (key 17).
namespace available {
inline constexpr std::uint64_t small_preview = 1;
inline constexpr std::uint64_t large_preview = 2;
inline constexpr std::uint64_t original = 4;
}  // namespace available

// One photo as a browsing device sees it.
struct PhotoItem {
  Hash32 hash;                             // key 1
  std::uint64_t size = 0;                  // key 2
  std::optional<PersonId> person;          // key 4
  std::uint64_t capture_ms = 0;            // key 5; 0 when unknown
  std::optional<std::int64_t> offset_min;  // key 6
  std::uint64_t media = 0;                 // key 7
  // Latitude and longitude in 1e-7 degrees; only when both are known.
  std::optional<std::pair<std::int64_t, std::int64_t>> coords;  // key 9
  std::optional<std::uint64_t> width;                           // key 11
  std::optional<std::uint64_t> height;                          // key 12
  std::optional<std::uint64_t> duration_ms;                     // key 13
  bool album_mark = false;                                      // key 16, album pages only
  std::uint64_t availability = 0;                               // key 17

  bool operator==(const PhotoItem&) const = default;
};

// Adds the item's keys to `m`.
void item_into(Map& m, const PhotoItem& item);

struct PhotoPage {
  std::vector<PhotoItem> items;  // key 1
  std::optional<Bytes> cursor;   // key 2: absent on the last page
  std::uint64_t version = 0;     // key 3
  bool unchanged = false;        // key 4 = 1: the asker's version is current

  Map to_map() const;
};

struct AlbumItem {
  static constexpr std::uint64_t trip = 1;
  static constexpr std::uint64_t by_hand = 3;
  static constexpr std::uint64_t other = 0;

  std::string id;                    // key 1
  std::string name;                  // key 2
  std::uint64_t album_kind = other;  // key 3
  std::string first_day;             // key 4
  std::string last_day;              // key 5
  std::uint64_t count = 0;           // key 6
  std::vector<PersonId> people;      // key 7
  std::optional<Hash32> cover;       // key 8
  std::optional<std::string> place;  // key 9

  Map to_map() const;
};

struct AlbumList {
  std::vector<AlbumItem> albums;  // key 1
  std::uint64_t version = 0;      // key 2
  bool unchanged = false;         // key 3 = 1

  Map to_map() const;
};

struct PhotoInfo {
  PhotoItem item;                        // keys 1 to 17, never key 16
  std::vector<std::string> albums;       // key 18
  std::optional<std::string> file_name;  // key 19

  Map to_map() const;
};

}  // namespace qor_transfer::photosource
