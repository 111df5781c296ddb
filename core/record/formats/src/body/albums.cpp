// Bodies of album edits, places and trips.

#include <type_traits>

#include "body/clean.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_record::body {

using detail::cleaned;
using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;

namespace {

// Keeps the photos in the order given, duplicates included. An empty vector gives an empty array,
// not an absent key.
Value hashes(const std::vector<Hash32>& photos) {
  Array a;
  a.reserve(photos.size());
  for (const Hash32& h : photos) a.emplace_back(h.bytes);
  return Value(std::move(a));
}

// A two-element array of start and end, in that order; nothing here checks that start is not after
// end.
Value range_of(std::uint64_t start, std::uint64_t end) {
  return Value::array({Value(start), Value(end)});
}

std::optional<std::array<std::uint8_t, 32>> bytes_of(const std::optional<Hash32>& h) {
  if (!h) return std::nullopt;
  return h->bytes;
}

}  // namespace

// Keys 0, 3 and 4 are always written. An edit without photos has no key 2 at all rather than an
// empty array there.
Map AlbumEdit::body() const {
  // Album identifiers are program words, written unchanged; only the name a
  // person typed is cleaned.
  return Map{}
      .with(0, album)
      .with_opt(1, cleaned(name))
      .with_opt(2, photos.empty() ? std::nullopt : std::optional(hashes(photos)))
      .with(3, range_of(range.first, range.second))
      .with(4, by)
      .with_opt(5, at)
      .with_opt(6, new_album)
      .with_opt(7, into)
      .with_opt(8, deleted)
      .with_opt(9, bytes_of(undo_of))
      .with_opt(10, bytes_of(replaces));
}

// Key 1 tells the reader which other keys to expect: 1 comes with an album in key 2, 2 with
// coordinates in keys 3 and 4, and 3 with nothing more.
Map LocationEstimate::body() const {
  Map m = Map{}.with(0, hashes(photos));
  return std::visit(
      [&](const auto& p) -> Map {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, HandPlace::Album>) {
          return std::move(m).with(1, 1u).with(2, p.album);
        } else if constexpr (std::is_same_v<P, HandPlace::Point>) {
          // South and west are negative and go out as CBOR negative integers.
          return std::move(m).with(1, 2u).with(3, p.lat_e7).with(4, p.lon_e7);
        } else {
          // Every remaining alternative lands here, so a new kind of place needs its own branch
          // above or it is written as 3.
          return std::move(m).with(1, 3u);
        }
      },
      place.place);
}

// The trip goes out either as an album in key 1 or as a range in key 2, never both.
Map OnThisTrip::body() const {
  Map m = Map{}.with(0, person.bytes).with(3, on);
  if (const auto* album = std::get_if<TripTarget::Album>(&trip.target)) {
    return std::move(m).with(1, album->album);
  }
  const auto& r = std::get<TripTarget::Range>(trip.target);
  return std::move(m).with(2, range_of(r.start, r.end));
}

}  // namespace qor_record::body
