/*
 * Builds the family's album list in one pass of numbered steps over the photo rows and the
 * recorded hand input. Photos are sorted and the timed ones get an index, which from then on
 * stands for the photo in the parallel columns, the trip search, the catalogue and the local
 * dates. Found trips become rows, take in recorded edits, and are joined by rule albums, day
 * places and marks; photos left over end in no-place groups. The order of the steps matters,
 * because later ones look rows up by the ids, times and people that earlier ones settled.
 */
#include "qor/album/list/album_list.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "qor/album/albums/albums.hpp"
#include "qor/album/rows/local_times.hpp"
#include "qor/media/metadata/capture.hpp"
#include "qor/record/formats/crypto.hpp"

namespace qor_album::list {

using qor_album::rows::AlbumFacts;
using qor_album::rows::LocalTimes;
using qor_album::rows::pick_cover;
using qor_album::rows::sort_rows;

namespace {

using qor_record::ids::Hash32;
using qor_record::ids::PersonId;
using Row = qor_library::index::PhotoRow;

// A time of zero or below counts as untimed. Such rows sort behind those with no time and ahead of
// the timed ones, so the untimed still come first.
bool timed(const Row& r) { return r.capture_ms && *r.capture_ms > 0; }

bool own_position(const Row& r) { return r.lat_e7 && r.lon_e7; }

// Values beyond the signed range give none; a plain cast would turn them into times before 1970
// and make a range match wrongly.
std::optional<std::int64_t> as_time(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

constexpr std::int64_t kGroupGapMs = 172'800'000;  // 48 h between a camera's photos
constexpr std::int64_t kNearbyMs = 259'200'000;    // 3 days around a group
constexpr std::string_view kNear = "Near ";
// These three tables are indexed by the numeric values of a.split, t.ended and a.spread, so their
// order must follow those values. Step 7.1 also compares against the text "split_off".
constexpr const char* kCuts[] = {"regions", "places", "split_off", "kept_by_hand"};
constexpr const char* kEnds[] = {"home_again", "gap", "home_changed", "still_going"};
constexpr const char* kSingles[] = {"one_place", "all_near", "none_counts", "small_stops_joined"};

// a − b, held within the 64-bit range.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  // Subtraction can only overflow upwards when b is negative, so the sign of b picks the limit.
  // The lowest value minus 1 stays the lowest value instead of wrapping to the highest.
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
  // Here a positive b means overflow at the top: the highest value plus three days stays the
  // highest value.
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

// A mark's range as times; none when either end lies beyond the signed range.
std::optional<std::pair<std::int64_t, std::int64_t>> mark_range(
    const qor_record::state::TripMark& m) {
  // A mark that names an album instead of a range gives a null pointer here and so no range.
  const auto* range = std::get_if<qor_record::body::TripTarget::Range>(&m.trip.target);
  if (!range) return std::nullopt;
  const auto from = as_time(range->start), to = as_time(range->end);
  if (!from || !to) return std::nullopt;
  return std::pair(*from, *to);
}

}  // namespace

// Writes the high half of each byte first, giving four lower-case digits; the bytes 0x0A and 0xF3
// become "0af3". There are only 65,536 results, so two keys can share one, and trip_rows numbers
// ids that come out equal.
std::string short_hash(std::string_view text) {
  const auto digest = qor_record::crypto::blake3_256(text);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 2; ++i) {
    out += kHex[digest.bytes[i] >> 4];
    out += kHex[digest.bytes[i] & 15];
  }
  return out;
}

// Recorded states, places and marks refer to albums by this text, so a changed format would cut
// them loose from their rows. The part is left out for a trip of one album, and step 7.1 tells
// part ids from whole ones by ":p-".
std::string trip_album_id(std::string_view start_date, std::string_view home_key,
                          std::string_view part_key, std::size_t parts) {
  std::string id(edits::kTripIdPrefix);
  id += start_date;
  id += ":home-";
  id += short_hash(home_key);
  if (!part_key.empty() && parts > 1) id += ":p-" + short_hash(part_key);
  return id;
}

// The photos and the hand input must stay unchanged during the call, as the working columns hold
// pointers into both. The result owns what it returns and keeps none of those pointers.
Built albums(std::span<const Row> photos, const HandInput& hand,
             const qor_album::rules::TripSettings& settings, const qor_album::geo::Geo& geo,
             const qor_media::metadata::ZoneRules& zone, const std::unordered_set<Hash32>& ready) {
  Built out;
  std::unordered_map<Hash32, const qor_record::body::HandPlace*> hand_place;
  // When a photo has several recorded places the last one in the list wins.
  for (const auto& [hash, place] : hand.places) hand_place.insert_or_assign(hash, &place);

  // 1. Untimed rows first, then by time and hash bytes.
  std::vector<const Row*> sorted;
  sorted.reserve(photos.size());
  for (const auto& r : photos) sorted.push_back(&r);
  // The hash settles equal times, so the order of distinct photos does not depend on the order
  // they were passed in. The first test makes sure that both times exist before they are read.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) {
    if (a->capture_ms.has_value() != b->capture_ms.has_value()) return !a->capture_ms.has_value();
    if (a->capture_ms != b->capture_ms) return *a->capture_ms < *b->capture_ms;
    return a->hash.bytes < b->hash.bytes;
  });

  // 2. The timed columns.
  std::vector<qor_album::family::FamilyPhoto> family;
  std::vector<const Row*> rows;
  std::vector<std::optional<std::int32_t>> offsets;
  std::vector<bool> guessed;
  // People are numbered by their first timed photo. Someone without a timed photo has no entry,
  // and the lookups below skip that person.
  std::map<PersonId, std::size_t> person_index;
  std::map<std::pair<std::size_t, std::optional<qor_record::ids::DeviceId>>, std::size_t>
      source_index;
  for (const Row* r : sorted) {
    const auto place = hand_place.find(r->hash);
    const auto* hp = place == hand_place.end() ? nullptr : place->second;
    if (!timed(*r)) {
      // An untimed photo is listed when it has neither its own position nor a hand place, or when
      // its hand place was cleared, even if it has a position. One placed by hand at a point or in
      // an album is not listed.
      const bool clear =
          hp && std::holds_alternative<qor_record::body::HandPlace::Clear>(hp->place);
      if ((!own_position(*r) && !hp) || clear)
        out.untimed_no_place.push_back({r->source_device, r->person, r->hash});
      continue;
    }
    const std::size_t i = rows.size();
    // The size is read before the insertion, so the third new person gets number 2, while a known
    // person keeps the old number. Photos without a person share the entry of the default
    // PersonId.
    const auto person =
        person_index.try_emplace(r->person.value_or(PersonId{}), person_index.size()).first->second;
    // A source is a person together with a camera, so one camera used by two people makes two
    // sources. Photos without a camera id form one source per person.
    const auto source =
        source_index.try_emplace({person, r->source_device}, source_index.size()).first->second;
    qor_album::family::FamilyPhoto p;
    p.id = static_cast<std::int64_t>(i);
    p.person = person;
    p.source = source;
    p.t = *r->capture_ms;
    // The photo's own position goes before any hand place. A hand point fills in a missing
    // position, and a hand album is noted in hand_albums only for a photo that has none of its
    // own.
    if (own_position(*r)) {
      p.position = qor_album::family::Position{static_cast<double>(*r->lat_e7) / 1e7,
                                               static_cast<double>(*r->lon_e7) / 1e7};
    } else if (hp) {
      if (const auto* point = std::get_if<qor_record::body::HandPlace::Point>(&hp->place)) {
        p.position = qor_album::family::Position{static_cast<double>(point->lat_e7) / 1e7,
                                                 static_cast<double>(point->lon_e7) / 1e7};
      } else if (const auto* album = std::get_if<qor_record::body::HandPlace::Album>(&hp->place)) {
        out.hand_albums.emplace_back(i, album->album);
      }
    }
    // The four columns grow together, one entry each per timed photo, and p.id is that shared
    // index.
    family.push_back(p);
    rows.push_back(r);
    offsets.push_back(r->capture_offset_min);
    // Times from these two sources do not come from the photo's own capture data. They keep the
    // photo out of placing by day in step 5 and out of the date conditions of rules in step 11.
    guessed.push_back(r->capture_source == qor_media::metadata::source::supplied_mtime ||
                      r->capture_source == qor_media::metadata::source::intake);
  }
  const LocalTimes local(offsets, zone);

  // 3. Marks of persons on trips, by time range.
  std::vector<qor_album::family::OnThisTrip> marks;
  // Marks that are off are passed over here and read again in step 13. Marks that name an album
  // take part in step 7.1 instead of the search.
  for (const auto& m : hand.marks) {
    const auto* range = std::get_if<qor_record::body::TripTarget::Range>(&m.trip.target);
    const auto person = person_index.find(m.person);
    if (!m.on || !range || person == person_index.end()) continue;
    const auto from = as_time(range->start), to = as_time(range->end);
    if (from && to) marks.push_back({person->second, *from, *to});
  }

  // 4. The rule's people.
  std::optional<std::vector<std::size_t>> people;
  // An unset list means no restriction. A list whose texts fit nobody stays set but empty, which
  // is a different thing to pass on, so it is created before the loop.
  if (settings.people.only) {
    people.emplace();
    for (const auto& text : *settings.people.only) {
      const auto id = PersonId::from_str(text);
      if (!id) continue;
      if (const auto it = person_index.find(*id); it != person_index.end())
        people->push_back(it->second);
    }
  }

  // 5. Photos the trip search must not place by day, and who may join any trip.
  qor_album::family::FamilyOptions options;
  for (const auto& [i, album] : out.hand_albums)
    options.skip_ids.insert(static_cast<std::int64_t>(i));
  for (std::size_t i = 0; i < guessed.size(); ++i) {
    if (guessed[i]) options.skip_ids.insert(static_cast<std::int64_t>(i));
  }
  for (const auto& id : hand.shared) {
    if (const auto it = person_index.find(id); it != person_index.end())
      options.any_trip_people.insert(it->second);
  }
  // Photos that carry no person may join any trip, as those of a shared person may.
  if (const auto it = person_index.find(PersonId{}); it != person_index.end())
    options.any_trip_people.insert(it->second);
  options.by_day = true;

  // 6. The trip search.
  out.trips = qor_album::family::family_trips_opts(
      family, marks, geo, [&](std::int64_t id, std::int64_t t) { return local.month(id, t); },
      settings.rules, people, options);

  const std::size_t n = rows.size();
  const auto& trips = out.trips.trips;
  const auto& journeys = out.trips.journeys;
  std::vector<PersonId> person_of(person_index.size());
  for (const auto& [id, i] : person_index) person_of[i] = id;
  // Photo ids come back from the search as signed numbers, so they are tested here before they
  // index a column. The sign has to be tested first, because the cast would turn -1 into a huge
  // number.
  const auto in_range = [&](std::int64_t i) { return i >= 0 && static_cast<std::uint64_t>(i) < n; };
  const auto own = [&](std::size_t i) { return own_position(*rows[i]); };
  const auto video = [&](std::size_t i) {
    return rows[i]->media == qor_library::index::photo_media::kVideo;
  };
  const auto is_ready = [&](const Hash32& h) { return ready.contains(h); };
  const auto state_of = [&](std::string_view id) -> const qor_record::state::AlbumState* {
    const auto it = hand.albums.find(id);
    return it == hand.albums.end() ? nullptr : &it->second;
  };
  const PersonId zero{};

  // 7. Trip albums, in the album maker's order.
  const auto local_month = [&](std::int64_t id, std::int64_t t) { return local.month(id, t); };
  qor_album::albums::AlbumOptions album_options;
  album_options.name_template = settings.name;
  album_options.local_day = [&](std::int64_t id, std::int64_t t) { return local.day(id, t); };
  album_options.long_days = settings.split.long_days;
  album_options.group_km = settings.split.group_km;
  album_options.split = settings.split.enabled;

  // Takes the home from the journey of the trip's first member. Each index on the way is checked,
  // and a break anywhere gives null, which the album id shows as "none".
  const auto home_of = [&](std::size_t trip) -> const qor_album::journey::Place* {
    if (trip >= trips.size() || trips[trip].members.empty()) return nullptr;
    const auto [person, member] = trips[trip].members.front();
    const auto j = journeys.find(person);
    if (j == journeys.end() || member >= j->second.trips.size()) return nullptr;
    const auto home = j->second.trips[member].home;
    return home < j->second.places.size() ? &j->second.places[home] : nullptr;
  };
  // Turns made albums into rows. It may run twice, first for the whole trips of step 7.1 and then
  // for the final list, and the count of seen ids starts anew each time so that the first run does
  // not number the second.
  const auto trip_rows = [&](const std::vector<qor_album::albums::Album>& made) {
    std::vector<AlbumRow> result;
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& a : made) {
      // Leaving empty albums out first is what allows front() and back() below.
      if (a.photos.empty()) continue;
      AlbumRow r;
      r.kind = "trip";
      r.name = a.name;
      for (const auto& [id, why] : a.photos) {
        if (!in_range(id)) continue;
        const auto i = static_cast<std::size_t>(id);
        const Hash32& hash = rows[i]->hash;
        // The flag says that the place is estimated: it is false only for a photo with tag 0 and a
        // position of its own.
        r.photos.emplace_back(hash, why.tag() != 0 || !own(i));
        const auto& p = person_of[family[i].person];
        if (p != zero &&
            std::find(r.person_ids.begin(), r.person_ids.end(), p) == r.person_ids.end())
          r.person_ids.push_back(p);
        r.candidates.push_back({video(i), why.tag() == 0, true, hash});
      }
      if (!in_range(a.photos.front().first) && r.candidates.empty()) continue;
      if (r.photos.empty()) continue;
      r.start_ms = a.start;
      r.end_ms = a.end;
      // The dates use the local time of the first and the last photo, so a trip across time zones
      // can begin and end under different offsets.
      r.start_date = local.date(a.photos.front().first, a.start);
      r.end_date = local.date(a.photos.back().first, a.end);
      const auto* home = home_of(a.trip);
      auto id = trip_album_id(r.start_date, home ? qor_album::albums::place_key(*home) : "none",
                              a.place_id, a.parts);
      // The count is kept under the id without its number, so three albums with one id become the
      // id itself, then "-2" and "-3". The numbers follow the order in which the albums were made.
      if (const auto k = ++seen[id]; k > 1) id += "-" + std::to_string(k);
      r.id = std::move(id);
      r.cover = pick_cover(r.candidates, is_ready).value_or(r.photos.front().first);
      if (a.trip < trips.size() && !trips[a.trip].photos.empty()) {
        const auto& t = trips[a.trip];
        const auto time_of = [&](std::int64_t i) {
          return in_range(i) ? *rows[static_cast<std::size_t>(i)]->capture_ms : 0;
        };
        AlbumFacts f;
        // The facts describe the whole trip, so their dates come from the trip's photos, while the
        // row's dates come from this album, which may be just one part.
        f.from = local.date(t.photos.front().first, time_of(t.photos.front().first));
        f.to = local.date(t.photos.back().first, time_of(t.photos.back().first));
        for (const auto p : t.people) {
          if (p < person_of.size() && person_of[p] != zero) f.person_ids.push_back(person_of[p]);
        }
        f.home_name = home ? home->name : "";
        for (const auto& run : a.runs)
          f.place_runs.push_back({run.place, run.name, run.start, run.end, run.count, run.group});
        const auto cut = static_cast<std::size_t>(a.split);
        // A value beyond the table gives an empty text rather than a read past its end.
        f.cut = cut < std::size(kCuts) ? kCuts[cut] : "";
        f.ended = t.ended < std::size(kEnds) ? kEnds[t.ended] : "";
        const auto single = static_cast<std::size_t>(a.spread);
        if (single < std::size(kSingles)) f.single = kSingles[single];
        f.trip = a.trip;
        // Parts are counted from 0 in the album and from 1 in the facts.
        f.part = a.part + 1;
        f.parts = a.parts;
        f.days = t.days();
        r.facts = std::move(f);
      }
      result.push_back(std::move(r));
    }
    return result;
  };

  // 7.1 A long trip whose whole album people edited or point to stays whole.
  const bool any_long =
      settings.split.enabled && std::any_of(trips.begin(), trips.end(), [&](const auto& t) {
        return static_cast<std::uint64_t>(t.days()) >= settings.split.long_days;
      });
  if (any_long) {
    auto whole_options = album_options;
    whole_options.split = false;
    auto whole = trip_rows(
        qor_album::albums::albums_with(out.trips, family, geo, local_month, whole_options));
    // States recorded for single parts are held back, so that matching cannot give the id of a
    // part to a whole trip.
    edits::States unsplit;
    for (const auto& [id, state] : hand.albums) {
      if (id.find(":p-") == std::string::npos) unsplit.emplace(id, state);
    }
    edits::match_ids(whole, unsplit);
    // Gathers the album ids that something recorded points to: hand places, merges out of edited
    // trip albums, and marks, whether on or off.
    std::set<std::string, std::less<>> referenced;
    for (const auto& [hash, place] : hand.places) {
      if (const auto* a = std::get_if<qor_record::body::HandPlace::Album>(&place.place))
        referenced.insert(a->album);
    }
    for (const auto& [id, state] : hand.albums) {
      if (state.merged_into && id.starts_with(edits::kTripIdPrefix) &&
          edits::edited(id, hand.albums))
        referenced.insert(*state.merged_into);
    }
    for (const auto& m : hand.marks) {
      if (const auto* a = std::get_if<qor_record::body::TripTarget::Album>(&m.trip.target))
        referenced.insert(a->album);
    }
    for (const auto& r : whole) {
      if (!r.facts || r.facts->cut != "split_off") continue;
      // The trip's number, not its id, goes into keep_whole, because the next build goes by trips.
      // This has to happen before that build, which then leaves these trips in one piece.
      if (edits::edited(r.id, hand.albums) || referenced.contains(r.id))
        album_options.keep_whole.insert(static_cast<std::int64_t>(r.facts->trip));
    }
  }
  out.rows =
      trip_rows(qor_album::albums::albums_with(out.trips, family, geo, local_month, album_options));

  // 7.2 The catalogue of known photos; recorded ids back to edited trips.
  edits::Catalogue catalogue;
  catalogue.known.reserve(n);
  std::vector<std::pair<std::int64_t, Hash32>> known;
  known.reserve(n);
  // The columns are already sorted, so known comes out by time and then hash. Should a hash occur
  // twice, the catalogue keeps the later index while known holds both entries.
  for (std::size_t i = 0; i < n; ++i) {
    const Row& r = *rows[i];
    catalogue.known.insert_or_assign(
        r.hash,
        edits::Known{r.person.value_or(PersonId{}), static_cast<std::int64_t>(i), *r.capture_ms,
                     !own_position(r), own_position(r) && !guessed[i],
                     r.media == qor_library::index::photo_media::kVideo, ready.contains(r.hash)});
    known.emplace_back(*r.capture_ms, r.hash);
  }
  // Holds a reference to the local times of this call, so the catalogue must not outlive it.
  catalogue.date_of = [&](std::int64_t i, std::int64_t ms) { return local.date(i, ms); };
  // Has to come before step 7.3, which finds rows by the ids that people's hand places recorded.
  edits::match_ids(out.rows, hand.albums);

  // 7.3 Photos placed in an album by hand that the trip search left without
  // a place join that album.
  const std::set<std::int64_t> left_over(out.trips.left_over.begin(), out.trips.left_over.end());
  std::vector<bool> placed_by_hand(n, false);
  {
    // The keys are views into the ids of the rows, so no row may move or change its id while this
    // map lives. The block ends it before the rows are sorted.
    std::unordered_map<std::string_view, std::size_t> row_at;
    for (std::size_t k = 0; k < out.rows.size(); ++k) row_at.emplace(out.rows[k].id, k);
    std::set<std::size_t> received;
    for (const auto& [i, album] : out.hand_albums) {
      if (!left_over.contains(static_cast<std::int64_t>(i))) continue;
      const auto at = row_at.find(album);
      // With no such row the photo is not marked as placed and goes on to the groups of step 13.
      if (at == row_at.end()) continue;
      out.rows[at->second].photos.emplace_back(rows[i]->hash, true);
      placed_by_hand[i] = true;
      received.insert(at->second);
    }
    // The row's people, times and cover were worked out before these photos came in. Each changed
    // row is refreshed once, after the last photo has been added.
    for (const auto k : received) catalogue.refresh(out.rows[k]);
  }

  // 8, 9.
  sort_rows(out.rows);
  edits::apply_edits(out.rows, hand.albums, catalogue, known);

  // 10. Photos in by their date only; persons only by such photos go.
  {
    std::unordered_set<Hash32> dated;
    for (const auto& t : trips) {
      for (const auto& [id, why] : t.photos) {
        // Tag 4 stands for a photo that is in the trip by its date alone.
        if (why.tag() == 4 && in_range(id)) dated.insert(rows[static_cast<std::size_t>(id)]->hash);
      }
    }
    for (auto& r : out.rows) {
      const auto* state = state_of(r.id);
      for (const auto& [hash, estimated] : r.photos) {
        if (!dated.contains(hash)) continue;
        if (state) {
          const auto added = state->photos.find(hash);
          // A photo that someone put into this album by hand belongs there on its own account and
          // does not count as in by date.
          if (added != state->photos.end() && added->second) continue;
        }
        r.by_date.push_back(hash);
      }
      if (r.by_date.empty()) continue;
      const std::unordered_set<Hash32> mine(r.by_date.begin(), r.by_date.end());
      std::set<PersonId> owners;
      for (const auto& [hash, estimated] : r.photos) {
        if (mine.contains(hash)) continue;
        if (const auto k = catalogue.known.find(hash); k != catalogue.known.end())
          owners.insert(k->second.person);
      }
      // In a row with two located photos of one person and one by-date photo of another, the
      // second person is dropped. Step 13 relies on this: it offers a group to an album that does
      // not list the group's person.
      std::erase_if(r.person_ids, [&](const PersonId& p) { return !owners.contains(p); });
    }
  }

  // Local dates of every timed photo, for the rules, days and groups.
  std::vector<std::string> dates(n);
  for (std::size_t i = 0; i < n; ++i)
    dates[i] = local.date(static_cast<std::int64_t>(i), *rows[i]->capture_ms);

  // 11. Rule albums.
  {
    // The names are looked up when a rule by place first asks for them and kept for the rules
    // after it, so a photo costs one geo lookup however many such rules there are. The caller must
    // check the position first, as it is read here without a test.
    std::vector<std::optional<std::vector<std::string>>> names(n);
    const auto names_of = [&](std::size_t i) -> const std::vector<std::string>& {
      if (!names[i]) {
        auto& list = names[i].emplace();
        const auto& at = *family[i].position;
        const auto city = geo.city_for(at.lat, at.lng, 50);
        if (city) {
          list.push_back(city->name);
          if (auto region = geo.region(city->index)) list.push_back(region->name);
        }
        auto country = geo.country_at(at.lat, at.lng);
        if (!country) country = geo.country_near(at.lat, at.lng);
        const auto countries = geo.countries();
        if (country && *country >= 0 && static_cast<std::size_t>(*country) < countries.size())
          list.push_back(countries[static_cast<std::size_t>(*country)].name);
      }
      return *names[i];
    };
    std::vector<std::string> person_text(person_of.size());
    for (std::size_t k = 0; k < person_of.size(); ++k) person_text[k] = person_of[k].text();
    std::vector<AlbumRow> made;
    for (const auto& rule : hand.rules) {
      if (!rule.enabled || !rule.settings.has_condition()) continue;
      const bool by_place = !rule.settings.places.empty();
      AlbumRow r;
      std::optional<std::size_t> first, last;
      for (std::size_t i = 0; i < n; ++i) {
        // A photo without a person passes an empty text, not the text of the default id that its
        // index stands for.
        const std::string_view person =
            rows[i]->person ? std::string_view(person_text[family[i].person]) : std::string_view();
        std::span<const std::string> places;
        if (by_place && family[i].position) places = names_of(i);
        // An empty day keeps a guessed date from being matched as if it were known.
        const std::string_view day = guessed[i] ? std::string_view() : dates[i];
        if (!rule.settings.matches({person, day, places})) continue;
        const Hash32& hash = rows[i]->hash;
        r.photos.emplace_back(hash, !own(i));
        r.candidates.push_back({video(i), own(i), true, hash});
        const auto& p = person_of[family[i].person];
        if (p != zero &&
            std::find(r.person_ids.begin(), r.person_ids.end(), p) == r.person_ids.end())
          r.person_ids.push_back(p);
        // The index rises with time, so the first and last matches give the start and end of the
        // album.
        if (!first) first = i;
        last = i;
      }
      if (!first) continue;
      const auto cover = pick_cover(r.candidates, is_ready);
      if (!cover) continue;
      r.cover = *cover;
      r.id = "alb:" + rule.id + ":all";
      r.name = rule.settings.name;
      r.kind = "rule";
      r.start_ms = *rows[*first]->capture_ms;
      r.end_ms = *rows[*last]->capture_ms;
      r.start_date = dates[*first];
      r.end_date = dates[*last];
      made.push_back(std::move(r));
    }
    // Rule albums have their own edit pass, after the one for trips. They were added behind the
    // sorted trips, so the whole list is sorted again.
    edits::apply_to_rule_albums(made, hand.albums, catalogue);
    for (auto& r : made) out.rows.push_back(std::move(r));
    sort_rows(out.rows);
  }

  // 12. The place of each day, and who is marked as along.
  {
    // Points into the values of place_names, which stay where they are when the map grows. Each
    // place has its name worked out once, and "Near Lyon" is shortened to "Lyon".
    std::vector<const std::string*> day_name(n, nullptr);
    std::unordered_map<const qor_album::journey::Place*, std::string> place_names;
    for (const auto& [person, j] : journeys) {
      for (const auto& p : j.photos) {
        if (p.place >= j.places.size() || !in_range(p.id)) continue;
        const auto* place = &j.places[p.place];
        auto it = place_names.find(place);
        if (it == place_names.end()) {
          std::string name;
          std::optional<qor_album::geo::CityMatch> town;
          if (place->city) town = geo.city_of(*place->city);
          if (town) {
            name = town->name;
          } else {
            name = place->name;
            if (name.starts_with(kNear)) name.erase(0, kNear.size());
          }
          it = place_names.emplace(place, std::move(name)).first;
        }
        if (!it->second.empty()) day_name[static_cast<std::size_t>(p.id)] = &it->second;
      }
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<PersonId> marked_by;
    // Unlike step 3 this keeps people who have no timed photo, so someone can be shown as along
    // without having taken a picture.
    for (const auto& m : hand.marks) {
      const auto range = mark_range(m);
      if (!m.on || !range) continue;
      ranges.push_back(*range);
      marked_by.push_back(m.person);
    }
    for (auto& r : out.rows) {
      // Date → names in order of first appearance, with their counts.
      std::map<std::string_view, std::vector<std::pair<const std::string*, std::size_t>>> days;
      for (const auto& [hash, estimated] : r.photos) {
        const auto k = catalogue.known.find(hash);
        if (k == catalogue.known.end()) continue;
        const auto i = static_cast<std::size_t>(k->second.index);
        if (i >= n || !day_name[i]) continue;
        auto& names = days[dates[i]];
        // Names are compared by their text, because the journeys of two people can hold separate
        // places in the same town.
        const auto it = std::find_if(names.begin(), names.end(),
                                     [&](const auto& e) { return *e.first == *day_name[i]; });
        if (it == names.end()) {
          names.emplace_back(day_name[i], 1);
        } else {
          ++it->second;
        }
      }
      for (const auto& [date, names] : days) {
        const auto* best = &names.front();
        for (const auto& e : names) {
          // The strict comparison leaves a tie with the name that appeared first: with two photos
          // in Lyon and then two in Dijon, the day is Lyon.
          if (e.second > best->second) best = &e;
        }
        r.day_places.emplace_back(std::string(date), *best->first);
      }
      for (std::size_t m = 0; m < ranges.size(); ++m) {
        const auto [from, to] = ranges[m];
        // Both ends count, so a mark that ends at the very moment the album starts still applies.
        if (from <= r.end_ms && to >= r.start_ms) r.marked_person_ids.push_back(marked_by[m]);
      }
      // Sorting brings repeated marks by one person together, which unique needs to drop them.
      std::sort(r.marked_person_ids.begin(), r.marked_person_ids.end());
      r.marked_person_ids.erase(std::unique(r.marked_person_ids.begin(), r.marked_person_ids.end()),
                                r.marked_person_ids.end());
    }
  }

  // 13. Photos without a place, by camera and 48-hour runs.
  {
    // Notes which sources have at least one timed photo with its own position. That tells a camera
    // that had its location turned off from one that never recorded any.
    std::vector<bool> source_placed(source_index.size(), false);
    for (std::size_t i = 0; i < n; ++i) {
      if (own(i)) source_placed[family[i].source] = true;
    }
    // Looks for a mark that says the person was not along. One that names an album applies to that
    // id alone; one with a range applies to any album it touches.
    const auto absent = [&](const PersonId& person, const AlbumRow& r) {
      return std::any_of(hand.marks.begin(), hand.marks.end(), [&](const auto& m) {
        if (m.on || m.person != person) return false;
        if (const auto* a = std::get_if<qor_record::body::TripTarget::Album>(&m.trip.target))
          return a->album == r.id;
        const auto range = mark_range(m);
        return range && range->first <= r.end_ms && range->second >= r.start_ms;
      });
    };
    std::unordered_map<std::size_t, std::size_t> open;  // source → its open group
    // Runs parallel to out.no_place, which holds because the groups of untimed photos are added
    // after this loop.
    std::vector<std::int64_t> last_ms;
    for (const auto id : out.trips.left_over) {
      if (!in_range(id) || placed_by_hand[static_cast<std::size_t>(id)]) continue;
      const auto i = static_cast<std::size_t>(id);
      const auto t = *rows[i]->capture_ms;
      const auto source = family[i].source;
      const auto at = open.find(source);
      // The gap is measured from the group's latest photo, so a group can last longer than 48
      // hours. Photos at hours 0, 40 and 80 stay together, and one at hour 129 opens a new group.
      if (at != open.end() && minus(t, last_ms[at->second]) <= kGroupGapMs) {
        auto& g = out.no_place[at->second];
        g.hashes.push_back(rows[i]->hash);
        g.to_ms = t;
        g.to_date = dates[i];
        last_ms[at->second] = t;
        continue;
      }
      NoPlaceGroup g;
      g.from_ms = g.to_ms = t;
      g.from_date = g.to_date = dates[i];
      g.person = person_of[family[i].person];
      g.device = rows[i]->source_device;
      g.hashes.push_back(rows[i]->hash);
      g.reason = !g.device               ? "unknown"
                 : source_placed[source] ? "location_off"
                                         : "camera_has_no_location";
      // The size before the insertion is the index of the new group, which takes the place of the
      // source's earlier one.
      open.insert_or_assign(source, out.no_place.size());
      last_ms.push_back(t);
      out.no_place.push_back(std::move(g));
    }
    const std::size_t timed_groups = out.no_place.size();
    for (auto& g : out.no_place) {
      if (g.person == zero) continue;
      // The rows run from newest to oldest, so going backwards offers the oldest album that
      // overlaps the group, does not list the person yet and has no mark against it.
      for (auto r = out.rows.rbegin(); r != out.rows.rend(); ++r) {
        if (r->start_ms > g.to_ms || r->end_ms < g.from_ms) continue;
        if (std::find(r->person_ids.begin(), r->person_ids.end(), g.person) != r->person_ids.end())
          continue;
        if (absent(g.person, *r)) continue;
        g.album = r->id;
        break;
      }
    }

    // For untimed groups the camera alone decides, over timed and untimed photos and whoever took
    // them, because untimed photos have no source number.
    std::set<qor_record::ids::DeviceId> devices_placed;
    for (const auto& r : photos) {
      if (own_position(r) && r.source_device) devices_placed.insert(*r.source_device);
    }
    std::map<std::pair<PersonId, std::optional<qor_record::ids::DeviceId>>, std::size_t> untimed;
    for (const auto& u : out.untimed_no_place) {
      const auto key = std::pair(u.person.value_or(PersonId{}), u.source_device);
      // The new entry already holds the index the group is about to get, so a fresh key must be
      // followed by exactly one added group. Its times keep their defaults, as there is no capture
      // time to give.
      const auto [at, fresh] = untimed.try_emplace(key, out.no_place.size());
      if (fresh) {
        NoPlaceGroup g;
        g.person = key.first;
        g.device = u.source_device;
        g.reason = !g.device                            ? "unknown"
                   : devices_placed.contains(*g.device) ? "location_off"
                                                        : "camera_has_no_location";
        out.no_place.push_back(std::move(g));
      }
      out.no_place[at->second].hashes.push_back(u.hash);
    }

    // Albums near a timed group, oldest first.
    std::vector<const AlbumRow*> near;
    for (const auto& r : out.rows) {
      const bool close = std::any_of(
          out.no_place.begin(), out.no_place.begin() + static_cast<std::ptrdiff_t>(timed_groups),
          [&](const NoPlaceGroup& g) {
            // An album counts as near when it comes within three days of either end of the group:
            // one that starts on the 13th at noon is still near a group that ended on the 10th at
            // noon.
            return g.from_ms > 0 && r.start_ms <= plus(g.to_ms, kNearbyMs) &&
                   r.end_ms >= minus(g.from_ms, kNearbyMs);
          });
      if (close) near.push_back(&r);
    }
    std::sort(near.begin(), near.end(), [](const AlbumRow* a, const AlbumRow* b) {
      if (a->start_ms != b->start_ms) return a->start_ms < b->start_ms;
      return a->id < b->id;
    });
    for (const auto* r : near) out.nearby_trips.push_back(r->id);
  }
  return out;
}

}  // namespace qor_album::list
