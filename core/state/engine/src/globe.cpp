// The globe answers: built from the photo rows by the journey logic, kept
// per person, found again by the index stamp, and built ahead of time for
// the whole family once the index has been quiet for a tick.

#include "qor/state/engine/globe.hpp"

#include <fmt/format.h>

#include <cstring>

#include "qor/album/globe/globe.hpp"
#include "qor/album/journey/journey.hpp"
#include "qor/album/rows/local_times.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/time.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace globe {

namespace ix = qor_library::index;
using nlohmann::json;

ix::Result<Rows> read_rows(ix::Index& index) { return shown_photo_rows(index); }

// version_of and globe_make dereference these three optionals unchecked, so rows must pass this
// test first. A capture time of zero or before 1970 keeps a photo off the globe.
bool on_globe(const ix::PhotoRow& row) {
  return row.capture_ms && *row.capture_ms > 0 && row.lat_e7 && row.lon_e7;
}

namespace {

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// Carries h from call to call, so several feeds in a row hash like one long run of bytes. Each
// byte is mixed in before the multiplication, and the order of the feeds matters.
void feed(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kPrime;
  }
}

// Feeds the bytes lowest first whatever the machine's own order, so equal values hash alike
// everywhere. The shifts work on the unsigned form: a 32-bit -2 is fed as fe, ff, ff, ff.
template <class T>
void feed_le(std::uint64_t& h, T v) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  unsigned char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
  feed(h, bytes, sizeof bytes);
}

// The place map that place_map reads from the answer, taken from the
// journey and its rows instead (each photo's id its row's position).
PlaceMap place_map_of(const qor_album::journey::Journey& journey,
                      std::span<const ix::PhotoRow> rows) {
  PlaceMap out;
  for (const auto& place : journey.places) {
    std::vector<qor_record::ids::Hash32> hashes;
    hashes.reserve(place.photos.size());
    for (const auto i : place.photos) {
      if (i >= journey.photos.size()) continue;
      const auto id = journey.photos[i].id;
      // The id is a position in `rows`, valid only while those are the same rows, in the same
      // order, that the journey was built from.
      if (id < 0 || static_cast<std::size_t>(id) >= rows.size()) continue;
      hashes.push_back(rows[static_cast<std::size_t>(id)].hash);
    }
    // A place whose photos were all skipped still gets its entry, with an empty list.
    out[place.id] = std::move(hashes);
  }
  return out;
}

}  // namespace

// Hashes just the fields the globe is drawn from, in row order, into 16 hex digits. Other edits to
// a photo leave the version alone, which lets globe_make keep its answer. The person is not part
// of the hash, so versions are compared only between answers for the same person.
std::string version_of(std::span<const ix::PhotoRow> globe_rows) {
  std::uint64_t h = kBasis;
  for (const auto& row : globe_rows) {
    feed(h, row.hash.bytes.data(), row.hash.bytes.size());
    feed_le<std::int64_t>(h, *row.capture_ms);
    feed_le<std::int64_t>(h, *row.lat_e7);
    feed_le<std::int64_t>(h, *row.lon_e7);
    // A missing offset gets a value of its own; hashed as 0 it would look the same as a real
    // offset of zero minutes.
    feed_le<std::int32_t>(h, row.capture_offset_min.value_or(INT32_MIN));
  }
  return fmt::format("{:016x}", h);
}

// Follows each place's photo positions into the journey's photo list and collects the hashes found
// there. Entries of the wrong type, positions past the end and unreadable hashes are skipped one
// by one, so a damaged answer gives a smaller map and not an error.
PlaceMap place_map(const json& answer) {
  PlaceMap out;
  const json* journey =
      answer.is_object() && answer.contains("journey") ? &answer["journey"] : nullptr;
  if (journey == nullptr || !journey->is_object()) return out;
  // A lasting empty array for the reference below to bind to when there is no photo list.
  static const json kEmpty = json::array();
  const json& photos = journey->contains("photos") && (*journey)["photos"].is_array()
                           ? (*journey)["photos"]
                           : kEmpty;
  if (!journey->contains("places") || !(*journey)["places"].is_array()) return out;
  for (const auto& place : (*journey)["places"]) {
    if (!place.is_object() || !place.contains("id") || !place["id"].is_string()) continue;
    std::vector<qor_record::ids::Hash32> hashes;
    if (place.contains("photos") && place["photos"].is_array()) {
      for (const auto& entry : place["photos"]) {
        if (!entry.is_number_integer() && !entry.is_number_unsigned()) continue;
        if (entry.is_number_integer() && entry.get<std::int64_t>() < 0) continue;
        const auto i = entry.get<std::uint64_t>();
        if (i >= photos.size()) continue;
        const json& photo = photos[i];
        if (!photo.is_object() || !photo.contains("id") || !photo["id"].is_string()) continue;
        auto h = qor_record::ids::Hash32::from_str(photo["id"].get<std::string>());
        if (h) hashes.push_back(*h);
      }
    }
    out[place["id"].get<std::string>()] = std::move(hashes);
  }
  return out;
}

}  // namespace globe

// Two kinds of nothing: an error means the library or its stamp could not be read, an empty
// optional that no kept answer matches the present stamp. The stamp is read before globes_mu_ is
// taken, so the lock covers only the search.
std::expected<std::optional<globe::Answer>, ApiError> EngineState::globe_current(
    const std::optional<qor_record::ids::PersonId>& person) const {
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  auto stamp = library->read_stamp();
  if (!stamp) return std::unexpected(ApiError::from(stamp.error()));
  std::lock_guard lock(globes_mu_);
  for (const auto& kept : globes_)
    if (kept.person == person && kept.stamp == *stamp) return kept.answer;
  return std::nullopt;
}

std::expected<globe::Answer, ApiError> EngineState::globe_make(
    const std::optional<qor_record::ids::PersonId>& person) {
  // One build at a time. A caller that waited here checks again below and usually finds the answer
  // just made, which saves a second build. globes_mu_ is taken inside this mutex, so never take
  // them the other way round.
  std::lock_guard making(globe_making_);
  auto current = globe_current(person);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return **current;
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  // Stamp and rows come from one call, so the answer is kept under the stamp that belongs to its
  // rows. A stamp read separately could already be that of a later state.
  auto read = library->read_stamped(globe::read_rows);
  if (!read) return std::unexpected(ApiError::from(read.error()));
  auto& [stamp, rows] = *read;

  // The photos off this globe leave the list in place, the others keep
  // their order: no second copy of every photo row.
  std::erase_if(rows, [&](const qor_library::index::PhotoRow& row) {
    return !globe::on_globe(row) || (person && row.person != person);
  });
  const auto& on = rows;
  const std::string version = globe::version_of(on);
  {
    // Only the index moved, not the globe's photos: the same answer.
    std::lock_guard lock(globes_mu_);
    for (auto& kept : globes_)
      if (kept.person == person && kept.answer.version == version) {
        // Moving the stamp forward lets globe_current find this answer directly next time, and the
        // geocoder and the journey are not needed at all.
        kept.stamp = stamp;
        return kept.answer;
      }
  }
  auto geo = geocoder();
  if (!geo) return std::unexpected(ApiError::internal(geo.error()));

  std::vector<qor_album::journey::RawPhoto> points;
  std::vector<std::optional<std::int32_t>> offsets;
  points.reserve(on.size());
  offsets.reserve(on.size());
  for (std::size_t i = 0; i < on.size(); ++i) {
    // A photo's id is its position in `on`. The local times, the hash lookup and place_map_of all
    // go back through that position, so the rows must not be reordered or removed from here on.
    // Coordinates are stored in ten-millionths of a degree: 525200000 becomes 52.52.
    points.push_back({static_cast<std::int64_t>(i), *on[i].capture_ms,
                      static_cast<double>(*on[i].lat_e7) / 10'000'000.0,
                      static_cast<double>(*on[i].lon_e7) / 10'000'000.0});
    offsets.push_back(on[i].capture_offset_min);
  }
  const auto zone = library->zone();
  const qor_album::rows::LocalTimes local(offsets, *zone);
  auto journey =
      qor_album::journey::build_journey(points, **geo, [&](std::int64_t id, std::int64_t t) {
        // utc_month is given local milliseconds, so a photo falls in the month of its local date.
        // Around midnight at a month's end that can differ from the UTC month.
        return qor_album::journey::utc_month(local.local_ms(id, t));
      });
  // The text straight from the journey with each place's id, and the place
  // map from the journey and the rows: the same bytes and map as writing
  // and reading back the answer's JSON value, without that value.
  globe::Answer made;
  made.version = version;
  made.body = std::make_shared<const std::string>(qor_album::globe::globe_answer_text(
      journey, version,
      [&](std::int64_t id) -> std::optional<std::string> {
        if (id < 0 || static_cast<std::size_t>(id) >= on.size()) return std::nullopt;
        return on[static_cast<std::size_t>(id)].hash.text();
      },
      [&](std::int64_t id, std::int64_t t) { return local.date(id, t); }, true));
  made.places = std::make_shared<const globe::PlaceMap>(globe::place_map_of(journey, on));
  std::lock_guard lock(globes_mu_);
  // The person's older answer goes first, so replacing it does not push out anyone else's. If the
  // list is still full, the front entry leaves: the one built longest ago, since neither reading
  // an answer nor refreshing its stamp moves it.
  std::erase_if(globes_, [&](const globe::Kept& k) { return k.person == person; });
  if (globes_.size() >= globe::kMaxKept) globes_.erase(globes_.begin());
  globes_.push_back({made, stamp, person});
  return made;
}

std::expected<globe::Answer, ApiError> EngineState::globe(std::optional<std::string_view> person) {
  std::optional<qor_record::ids::PersonId> who;
  if (person) {
    auto id = qor_record::ids::PersonId::from_str(*person);
    if (!id) return std::unexpected(ApiError::bad_field("person", "not_allowed_characters"));
    who = *id;
  }
  // Looked up without globe_making_, so an answer that is ready does not wait behind a build for
  // someone else.
  auto current = globe_current(who);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current) return **current;
  return globe_make(who);
}

std::optional<qor_library::index::RowsStamp> EngineState::globe_stamp() const {
  auto library = this->library();
  if (!library) return std::nullopt;
  auto stamp = library->read_stamp();
  if (!stamp) return std::nullopt;
  return *stamp;
}

// True only when this call had to make the family's globe and got it; an answer already current
// and a failure both give false.
bool EngineState::globe_prebuild() {
  auto current = globe_current(std::nullopt);
  if (!current || *current) return false;
  return globe_make(std::nullopt).has_value();
}

boost::asio::awaitable<void> EngineState::watch_globe(qor_engine::Millis period) {
  // Only a weak handle across the sleeps: the task never keeps the engine
  // state alive.
  std::weak_ptr<EngineState> weak = weak_from_this();
  const auto clock = config_.clock;
  std::optional<qor_library::index::RowsStamp> previous;
  for (;;) {
    co_await qor_async::sleep(clock, period);
    // Held for one round only: `self` goes at the end of the loop body, before the next sleep. The
    // blocking calls capture their own copy, so the state outlives the work on the other thread.
    auto self = weak.lock();
    if (!self) co_return;
    auto read = [self] { return self->globe_stamp(); };
    auto stamp = co_await qor_async::run_blocking(std::move(read));
    std::optional<qor_library::index::RowsStamp> now = stamp ? *stamp : std::nullopt;
    // Builds only when two ticks in a row see the same stamp. For A, B, B the build starts at the
    // third tick; a fourth B calls globe_prebuild again, which normally finds the answer current
    // and returns. The test of `now` keeps two failed reads from passing for a quiet index.
    if (now && previous == now) {
      auto build = [self] { return self->globe_prebuild(); };
      (void)co_await qor_async::run_blocking(std::move(build));
    }
    previous = now;
  }
}

}  // namespace qor_state
