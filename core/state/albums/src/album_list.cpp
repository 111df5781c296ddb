// The album list: when to compute, when a cached set or a copy with new
// covers serves, and when a Viewer's reader gets the last list or the
// placeholder instead.

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "qor/applog/event.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/state/albums/album_list.hpp"

namespace qor_state {
namespace {

using nlohmann::json;
using qor_record::ids::Hash32;
namespace ix = qor_library::index;
namespace rows_ns = ::qor_album::rows;

constexpr std::string_view kListTarget = "qor_api::state::albums";

// Gathers the hand-made input from the record's state: places, trip marks, album edits, the people
// marked as shared, and the advanced rules. The rules read here are part of the hand text, so
// changing one changes the inputs key as well.
qor_album::list::HandInput hand_input_of(const qor_record::state::State& state) {
  qor_album::list::HandInput in;
  for (auto& p : state.hand_places()) in.places.emplace_back(p.photo, std::move(p.place));
  in.marks = state.trip_marks();
  for (auto& [id, album] : state.album_edits()) in.albums.emplace(id, std::move(album));
  constexpr std::string_view kPrefix = "person/", kShared = "/shared";
  for (const auto& [key, slot] : state.with_prefix(kPrefix)) {
    // Only a slot whose value is true counts as shared; one set to false is passed over like a
    // missing one.
    if (!key.ends_with(kShared) || slot.value.as_bool() != true) continue;
    // What stands between prefix and suffix is the person's id: "person/ab/shared" has 16
    // characters, less 7 and 7 leaves the 2 of "ab". Text that does not parse as an id is skipped
    // on the next line.
    const std::string_view id =
        std::string_view(key).substr(kPrefix.size(), key.size() - kPrefix.size() - kShared.size());
    if (auto person = qor_record::ids::PersonId::from_str(id)) in.shared.push_back(*person);
  }
  in.rules = qor_album::rule_json::read_advanced(state);
  return in;
}

}  // namespace

// The order of the statuses matters beyond the screens: `rows_hash` runs over the rows in
// sequence, so another order would give another album version for the same photos. One failed read
// fails the whole, and no partial list comes back.
ix::Result<PhotoRows> shown_photo_rows(ix::Index& index) {
  PhotoRows out;
  for (std::uint8_t status :
       {ix::photo_status::kHere, ix::photo_status::kMissing, ix::photo_status::kElsewhere}) {
    auto rows = index.photos_with_status(status);
    if (!rows) return std::unexpected(rows.error());
    out.insert(out.end(), std::make_move_iterator(rows->begin()),
               std::make_move_iterator(rows->end()));
  }
  return out;
}

// `seams_` is declared before `job_`, so it is already filled when the job takes its own seams
// from it; the parameter has been moved from by then.
AlbumList::AlbumList(std::shared_ptr<const AlbumSources> sources, AlbumSeams seams)
    : sources_(std::move(sources)),
      seams_(std::move(seams)),
      job_(AlbumFolderJob::make(seams_.folders)) {}

// The constructor is private, so `std::make_shared` cannot reach it. The list must be owned by a
// `shared_ptr`, because `start_album_refresh` calls `shared_from_this`.
std::shared_ptr<AlbumList> AlbumList::make(std::shared_ptr<const AlbumSources> sources,
                                           AlbumSeams seams) {
  return std::shared_ptr<AlbumList>(new AlbumList(std::move(sources), std::move(seams)));
}

void AlbumList::set_note_times(NoteTimes note) {
  std::lock_guard lock(note_mu_);
  note_times_ = std::move(note);
}

// The job is told first, so that a computation still under way which compares generations
// afterwards finds a newer one and does not keep its set. Dropping `albums_` only releases this
// reference; readers holding the set keep it.
void AlbumList::forget_family() {
  job_->library_changes();
  std::lock_guard lock(albums_mu_);
  albums_.reset();
  albums_generation_ = 0;
}

SharedSet AlbumList::cached() const {
  std::lock_guard lock(albums_mu_);
  return albums_;
}

// Anything but a Viewer gets the default flags, which keep it out of each put-off path.
CatalogueFlags AlbumList::catalogue(const Library& library) const {
  if (seams_.catalogue) return seams_.catalogue(library);
  CatalogueFlags f;
  f.viewer = library.is_viewer();
  if (!f.viewer) return f;
  const auto [count, running] = library.catalogue_fill();
  f.fill_count = count;
  f.fill_running = running;
  f.first_fill = library.catalogue_first_fill();
  return f;
}

std::optional<ApiError> AlbumList::index_fault() const {
  return seams_.index_read ? seams_.index_read() : std::nullopt;
}

// The callback holds the bus and the clock themselves, not this list, so the worker may call it
// after the list is gone. Without a bus or a clock the result is not published.
AlbumFolderJob::Done AlbumList::folder_callback() const {
  return [bus = sources_->events(), clock = sources_->clock()](std::uint64_t failed) {
    if (bus && clock)
      bus->publish("albums.folders", albums::capped_ms(*clock), json{{"failed", failed}});
  };
}

qor_album::rule_json::TripRule AlbumList::trip_rule() const {
  auto record = sources_->family_record();
  if (!record) return qor_album::rule_json::TripRule{};
  return record->read([](const qor_record::record::FamilyRecord& r) {
    return qor_album::rule_json::read(r.state());
  });
}

qor_album::list::HandInput AlbumList::hand_input() const {
  auto record = sources_->family_record();
  if (!record) return {};
  return record->read(
      [](const qor_record::record::FamilyRecord& r) { return hand_input_of(r.state()); });
}

std::pair<qor_album::rule_json::TripRule, qor_album::list::HandInput> AlbumList::inputs() const {
  return {trip_rule(), hand_input()};
}

std::vector<qor_record::ids::PersonId> AlbumList::person_ids() const {
  auto record = sources_->family_record();
  if (!record) return {};
  return record->read([](const qor_record::record::FamilyRecord& r) {
    std::vector<qor_record::ids::PersonId> out;
    constexpr std::string_view kPrefix = "person/", kAdded = "/added";
    for (const auto& [key, slot] : r.state().with_prefix(kPrefix)) {
      if (!key.ends_with(kAdded)) continue;
      const std::string_view id =
          std::string_view(key).substr(kPrefix.size(), key.size() - kPrefix.size() - kAdded.size());
      if (auto person = qor_record::ids::PersonId::from_str(id)) out.push_back(*person);
    }
    return out;
  });
}

// The order decides which error is seen: no node first, then no family, then the role. Only the
// Mirror role is refused.
std::expected<void, ApiError> AlbumList::albums_editable() const {
  auto device = sources_->node_device();
  if (!device) return std::unexpected(device.error());
  auto record = sources_->family_record();
  if (!record)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  const auto role = record->read([&](const qor_record::record::FamilyRecord& r) {
    return qor_net::family::member_role(r, *device);
  });
  if (role == qor_record::state::Role::mirror)
    return std::unexpected(
        ApiError::role_not_allowed("albums and rules are read-only on a Mirror"));
  return {};
}

// The stamp comes out of the same read as the rows, so the memo ties the hash to the very index
// state it was computed from. Hashing is done before the lock is taken.
std::expected<std::pair<std::uint64_t, PhotoRows>, ApiError> AlbumList::read_photo_rows(
    const Library& library) {
  if (auto fault = index_fault()) return std::unexpected(*fault);
  auto read = library.read_stamped(shown_photo_rows);
  if (!read) return std::unexpected(ApiError::from(read.error()));
  const std::uint64_t hash = albums::rows_hash(read->second);
  {
    std::lock_guard lock(rows_memo_mu_);
    rows_memo_ = RowsMemo{read->first.handle, read->first.rows_version, hash};
  }
  return std::pair{hash, std::move(read->second)};
}

// An empty optional is not an error: it tells the caller to read the rows. Handle and version must
// both match; with a memo of handle 1, version 7, a stamp of 1 and 8 gives none, and so does 2 and
// 7.
std::expected<std::optional<std::uint64_t>, ApiError> AlbumList::rows_hash_if_unchanged(
    const Library& library) {
  if (auto fault = index_fault()) return std::unexpected(*fault);
  auto stamp = library.read_stamp();
  if (!stamp) return std::unexpected(ApiError::from(stamp.error()));
  std::lock_guard lock(rows_memo_mu_);
  if (rows_memo_ && rows_memo_->handle == stamp->handle &&
      rows_memo_->rows_version == stamp->rows_version)
    return std::optional(rows_memo_->hash);
  return std::optional<std::uint64_t>();
}

std::expected<SharedReady, ApiError> AlbumList::ready_previews_list(const Library& library) {
  if (auto fault = index_fault()) return std::unexpected(*fault);
  auto stamp = library.read_stamp();
  if (!stamp) return std::unexpected(ApiError::from(stamp.error()));
  {
    std::lock_guard lock(ready_memo_mu_);
    if (ready_memo_ && ready_memo_->handle == stamp->handle &&
        ready_memo_->previews_version == stamp->previews_version)
      return ready_memo_->list;
  }
  auto read = library.read_stamped([](ix::Index& index) { return index.all_previews(); });
  if (!read) return std::unexpected(ApiError::from(read.error()));
  std::vector<Hash32> hashes;
  for (const auto& p : read->second)
    if (p.px == albums::kReadyPx) hashes.push_back(p.hash);
  auto list = std::make_shared<const ReadyList>(albums::ready_list(std::move(hashes)));
  std::lock_guard lock(ready_memo_mu_);
  // Kept under the stamp of the read, not the one taken above: previews may have changed in
  // between, and the older stamp would then label a newer list.
  ready_memo_ = ReadyMemo{list, read->first.handle, read->first.previews_version};
  return list;
}

std::expected<AlbumInput, ApiError> AlbumList::album_input() {
  auto library = sources_->library();
  if (!library) return std::unexpected(library.error());
  auto read = read_photo_rows(*library);
  if (!read) return std::unexpected(read.error());
  AlbumInput in;
  in.hand = hand_input();
  // The row hash goes in as eight bytes, lowest first, whatever the machine's byte order: 0x0102
  // becomes 02 01 and six zeros. The hand text follows; the trip rule and the ready previews are
  // not part of this hash.
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(read->first >> (8 * i));
  in.hash = albums::fnv(albums::fnv(albums::kFnvBasis, le), albums::hand_text(in.hand));
  in.rows = std::move(read->second);
  return in;
}

std::expected<qor_album::list::Built, ApiError> AlbumList::run_albums(
    std::span<const qor_library::index::PhotoRow> rows, const qor_album::list::HandInput& hand,
    const qor_album::rules::TripSettings& trip, std::span<const Hash32> ready) {
  // Counted before anything can fail, so `album_runs` gives attempts, not finished lists.
  runs_.fetch_add(1);
  const std::unordered_set<Hash32> ready_set(ready.begin(), ready.end());
  auto library = sources_->library();
  if (!library) return std::unexpected(library.error());
  auto geo = sources_->geocoder();
  if (!geo) return std::unexpected(ApiError::internal(geo.error()));
  return qor_album::list::albums(rows, hand, trip, **geo, *library->zone(), ready_set);
}

// "arriving" cannot equal a computed version, which is 16 hex digits. `albums_of` returns this set
// without keeping it in `albums_`.
SharedSet AlbumList::arriving_set(const qor_album::rules::TripSettings& trip) {
  auto set = std::make_shared<AlbumSet>();
  set->version = "arriving";
  set->base_version = "arriving";
  set->trip = trip;
  set->arriving = true;
  return set;
}

// None means: compute now. A cached set made from other hand input or another trip rule is not
// offered. One with rows, or any once the first fill is over, serves only readers during a running
// fill. With no set, or an empty one during the first fill, the answer is the placeholder, though
// callers who are not reading get it only while no fill runs.
std::optional<SharedSet> AlbumList::put_off_answer(const SharedSet& cached, bool first_fill,
                                                   std::string_view inputs_key,
                                                   const qor_album::rules::TripSettings& trip,
                                                   bool fill_running, bool for_reading) {
  bool placeholder = true;
  if (cached) {
    if (cached->inputs_key != inputs_key) return std::nullopt;
    if (!first_fill || !cached->rows.empty()) {
      if (!fill_running || !for_reading) return std::nullopt;
      placeholder = false;
    } else if (!for_reading && fill_running) {
      return std::nullopt;
    }
  } else {
    if (!first_fill) return std::nullopt;
    if (!for_reading && fill_running) return std::nullopt;
  }
  const std::int64_t now = now_ms();
  std::int64_t since = 0;
  {
    std::lock_guard lock(put_off_mu_);
    // Only one of the two waits runs at a time; starting one clears the other. If a first fill
    // waits from 0 and a fill runs from 600,000 ms, the limit for that fill is reached at 900,000,
    // and a later return to waiting starts from zero.
    auto& mine = fill_running ? fill_running_since_ : first_fill_since_;
    auto& other = fill_running ? first_fill_since_ : fill_running_since_;
    other.reset();
    if (!mine) mine = now;
    since = *mine;
  }
  const std::int64_t limit = fill_running ? kPutOffWhileFillingMs : kPutOffFirstFillMs;
  // A clock set back ends the wait too, rather than stretching it. The limit itself is excluded:
  // during a running fill 299,999 ms still puts off, 300,000 computes.
  if (now < since || now - since >= limit) return std::nullopt;
  wake_.notify_one();
  if (!placeholder) return cached;
  // Remembered so that the first list kept later is announced although it replaces no set.
  arriving_answered_.store(true);
  return arriving_set(trip);
}

// Answers from the cheapest source that is still right: the cached set when every input version
// matches, a copy with new covers when only the previews differ, else a full computation.
// `making_` is held from the first input read to the last publish, so two computations never
// overlap.
std::expected<SharedSet, ApiError> AlbumList::albums_of(bool for_reading) {
  std::unique_lock making(making_, std::try_to_lock);
  // Another thread is computing. A reader on a Viewer with nothing cached gets the placeholder at
  // once; everyone else waits, then reads all inputs anew and will often find the set just made to
  // be current.
  if (!making.owns_lock()) {
    if (for_reading) {
      auto open = sources_->open_library();
      if (open && catalogue(*open).viewer) {
        auto trip = trip_rule();
        if (!cached()) {
          arriving_answered_.store(true);
          return arriving_set(trip.settings);
        }
      }
    }
    making.lock();
  }

  // 2-3: the generation before any input is read, then the inputs.
  auto open = sources_->open_library();
  // Compared again before a set is kept. Taken later, it could hide a library change that came
  // after the inputs were read, and a list of the old library would be kept as the new one's.
  const std::uint64_t generation = job_->generation();
  const auto [trip, hand] = inputs();
  const std::string hand_t = albums::hand_text(hand);
  const std::string trip_t = albums::trip_text(trip.settings);
  if (seams_.texts) seams_.texts(hand_t, trip_t);
  const std::string key = albums::inputs_key(hand_t, trip_t);

  // 4: a Viewer whose catalogue is filling may answer at once.
  CatalogueFlags flags;
  if (open) {
    flags = catalogue(*open);
    // With no fill running its wait is forgotten, so the next fill gets its full time.
    if (!flags.fill_running) {
      std::lock_guard lock(put_off_mu_);
      fill_running_since_.reset();
    }
    if (flags.viewer && (flags.fill_running || flags.first_fill))
      if (auto answer = put_off_answer(cached(), flags.first_fill, key, trip.settings,
                                       flags.fill_running, for_reading))
        return *answer;
  }

  // 5-8: the versions of the inputs.
  auto library = sources_->library();
  if (!library) return std::unexpected(library.error());
  // Stays empty when the memo supplies the hash; the rows themselves are then read only if a full
  // computation turns out to be needed.
  std::optional<PhotoRows> rows;
  std::uint64_t rows_hash = 0;
  auto memo = rows_hash_if_unchanged(*library);
  if (!memo) return std::unexpected(memo.error());
  if (*memo) {
    rows_hash = **memo;
  } else {
    auto read = read_photo_rows(*library);
    if (!read) return std::unexpected(read.error());
    rows_hash = read->first;
    rows = std::move(read->second);
  }
  auto ready = ready_previews_list(*library);
  if (!ready) return std::unexpected(ready.error());
  const SharedReady ready_list = *ready;
  auto versions = albums::album_versions(rows_hash, hand_t, trip_t, ready_list->hashes.size(),
                                         ready_list->hash);
  // A set kept under another library is never current here: its folders
  // and new-album times belong to that library.
  SharedSet cached_set;
  {
    std::lock_guard lock(albums_mu_);
    if (albums_generation_ == generation) cached_set = albums_;
  }

  // 10: current.
  if (cached_set && cached_set->version == versions.version) {
    // The list is current, but the folder job is waiting for photo files. If the files present now
    // differ from what it noted, another pass runs over the same set; an unreadable count starts
    // none.
    if (auto waiting = job_->waiting()) {
      auto now = AlbumFolderJob::files_arrived(*library);
      if (now && *now != *waiting && generation == job_->generation())
        job_->start(*library, cached_set, generation, folder_callback());
    }
    return cached_set;
  }

  // 11: only the ready previews changed: covers chosen again on a copy.
  auto is_ready = [&](const Hash32& h) {
    return std::binary_search(ready_list->hashes.begin(), ready_list->hashes.end(), h,
                              [](const Hash32& a, const Hash32& b) { return a.bytes < b.bytes; });
  };
  // An equal base version means the same rows, hand input and trip rule, so the kept candidates,
  // folders and ids still hold. The work is done on a copy because readers may share the old set.
  // No folder pass, note or event follows from this path.
  if (cached_set && cached_set->base_version == versions.base_version) {
    auto copy = std::make_shared<AlbumSet>(*cached_set);
    copy->version = versions.version;
    copy->base_version = versions.base_version;
    copy->arriving = false;
    for (auto& row : copy->rows) {
      const bool any_ready =
          std::any_of(row.candidates.begin(), row.candidates.end(),
                      [&](const auto& c) { return c.known && is_ready(c.hash); });
      // An album with no ready candidate keeps the cover it had.
      if (!any_ready) continue;
      if (auto cover = rows_ns::pick_cover(row.candidates, is_ready)) row.cover = *cover;
    }
    SharedSet made = copy;
    if (generation == job_->generation()) {
      std::lock_guard lock(albums_mu_);
      albums_ = made;
      albums_generation_ = generation;
    }
    return made;
  }

  // 12: computed.
  if (!rows) {
    auto read = read_photo_rows(*library);
    if (!read) return std::unexpected(read.error());
    rows = std::move(read->second);
    // The rows may have changed since the memo was consulted. The versions must describe the rows
    // actually used, or the set would be kept under the version of older photos.
    if (read->first != rows_hash) {
      rows_hash = read->first;
      versions = albums::album_versions(rows_hash, hand_t, trip_t, ready_list->hashes.size(),
                                        ready_list->hash);
    }
  }
  // Asked a second time, since a fill may have started or ended while the inputs were read. A
  // count going from 3 to 4 shows a fill even if none is running at either look. As `true` is
  // passed for the running fill, only readers can be put off here.
  if (flags.viewer) {
    const auto now_flags = catalogue(*library);
    if (now_flags.fill_running || flags.fill_running || now_flags.fill_count != flags.fill_count)
      if (auto answer =
              put_off_answer(cached_set, flags.first_fill, key, trip.settings, true, for_reading))
        return *answer;
  }
  {
    std::lock_guard lock(put_off_mu_);
    fill_running_since_.reset();
    first_fill_since_.reset();
  }
  // On failure the earlier set stays cached and the error goes to this caller.
  auto built = run_albums(*rows, hand, trip.settings, ready_list->hashes);
  if (!built) return std::unexpected(built.error());
  auto set = std::make_shared<AlbumSet>();
  set->version = std::move(versions.version);
  set->base_version = std::move(versions.base_version);
  set->folders = albums::album_folder_paths(std::optional<Library>(*library), built->rows);
  // The earlier map goes in along with the earlier rows, because `find` follows one step only: an
  // id that moved twice has to lead straight to the current one. This and the folder paths read
  // `built->rows`, so both must come before the move below.
  set->moved = cached_set ? rows_ns::moved_ids(&cached_set->rows, cached_set->moved, built->rows)
                          : rows_ns::MovedIds{};
  set->rows = std::move(built->rows);
  set->no_place = std::move(built->no_place);
  set->nearby_trips = std::move(built->nearby_trips);
  set->trip = trip.settings;
  set->inputs_key = key;
  const SharedSet made = set;

  if (seams_.before_store) seams_.before_store();
  // The library changed meanwhile: the caller still gets the list, but it is not kept, noted,
  // turned into folders or announced.
  if (generation != job_->generation()) return made;
  SharedSet replaced;
  {
    std::lock_guard lock(albums_mu_);
    replaced = std::exchange(albums_, made);
    albums_generation_ = generation;
  }
  const bool placeholder_answered = arriving_answered_.exchange(false);
  {
    // Copied under its lock and called outside it, so the callback may itself replace the note.
    // `making_` is still held during the call, so the callback must not call `albums_of`.
    NoteTimes note;
    {
      std::lock_guard lock(note_mu_);
      note = note_times_;
    }
    if (note) note(*library, generation, made, replaced);
  }
  job_->start(*library, made, generation, folder_callback());
  // The first list is not announced unless someone was shown the placeholder. In that case the old
  // rows are empty, so twelve albums give twelve new ids and a changed count of 0.
  if (replaced || placeholder_answered) {
    const std::span<const AlbumRow> old_rows =
        replaced ? std::span<const AlbumRow>(replaced->rows) : std::span<const AlbumRow>();
    const auto changes = albums::album_changes(old_rows, made->rows);
    if (!changes.new_ids.empty() || changes.changed != 0)
      if (auto bus = sources_->events())
        bus->publish("albums.updated", now_ms(),
                     json{{"changed", changes.changed}, {"new", changes.new_ids}});
  }
  return made;
}

// Changed photos or previews are answered with the cached set marked stale while the refresh
// thread works. Changed hand input or trip rule, no cached set, or a Viewer's first fill goes
// through `albums_of` on the calling thread instead.
std::expected<ForRead, ApiError> AlbumList::albums_for_read() {
  auto fresh = [this]() -> std::expected<ForRead, ApiError> {
    auto set = albums_of(true);
    if (!set) return std::unexpected(set.error());
    return ForRead{*set, false};
  };
  SharedSet cached_set = cached();
  if (cached_set && cached_set->arriving) cached_set.reset();
  if (!cached_set) return fresh();
  if (auto open = sources_->open_library()) {
    const auto flags = catalogue(*open);
    if (flags.viewer && flags.first_fill) return fresh();
  }
  const auto [trip, hand] = inputs();
  const std::string hand_t = albums::hand_text(hand);
  const std::string trip_t = albums::trip_text(trip.settings);
  if (albums::inputs_key(hand_t, trip_t) != cached_set->inputs_key) return fresh();
  {
    // Only a probe for a computation under way. The lock must be released at the end of this
    // block, since `fresh` below takes the same mutex in `albums_of`.
    std::unique_lock making(making_, std::try_to_lock);
    if (!making.owns_lock()) return ForRead{cached_set, true};
  }
  auto library = sources_->library();
  if (!library) return std::unexpected(library.error());
  auto memo = rows_hash_if_unchanged(*library);
  if (!memo) return std::unexpected(memo.error());
  // The row stamp differs, which is enough to call the set stale; reading the rows is left to the
  // refresh thread.
  if (!*memo) {
    start_album_refresh();
    return ForRead{cached_set, true};
  }
  auto ready = ready_previews_list(*library);
  if (!ready) return std::unexpected(ready.error());
  const auto versions =
      albums::album_versions(**memo, hand_t, trip_t, (*ready)->hashes.size(), (*ready)->hash);
  // Even with equal versions the answer comes through `albums_of`, which also looks after a folder
  // job waiting for files.
  if (versions.version == cached_set->version) return fresh();
  start_album_refresh();
  return ForRead{cached_set, true};
}

void AlbumList::start_album_refresh() {
  // The exchange lets exactly one of several simultaneous callers see false and start the thread.
  if (refresh_running_.exchange(true)) return;
  try {
    // The thread is detached, so it owns what it uses: `self` keeps the list alive and `hold` the
    // owner behind the sources. The flag is cleared after a failed computation too, so a later
    // read can start another.
    std::thread([self = shared_from_this(), hold = sources_->hold()] {
      auto made = self->albums_of(true);
      if (!made)
        qor_applog::warn(kListTarget, "the albums were not made again after a read",
                         {qor_applog::text("error", made.error().message())});
      self->refresh_running_.store(false);
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started; without this reset the flag would stay true and block each later
    // refresh.
    refresh_running_.store(false);
  }
}

}  // namespace qor_state
