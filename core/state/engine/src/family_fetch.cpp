/*
 * Serves the family's phones with albums and globes, and works out the version number by which
 * they can tell that the catalogue has moved. Requests reach the engine through a FetchLink that
 * holds it weakly, so a fetch handler does not keep the engine alive; until link_fetch has run,
 * and after the engine is gone, they get an error or an empty answer. catalogue_version gathers a
 * Reading and folds it into the values kept in the link. albums_for_phones uses the resulting
 * number to decide whether the set kept in the same link can be given out again.
 */
#include "qor/state/engine/family_fetch.hpp"

#include <array>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "qor/state/albums/album_list.hpp"
#include "qor/state/albums/album_set.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/globe.hpp"
#include "qor/text/utf8.hpp"
#include "qor/transfer/fetch/library_source.hpp"

namespace qor_state {
namespace family_fetch {
namespace {

using qor_record::ids::Hash32;
using qor_transfer::fetch::SourceError;
using qor_transfer::fetch::SourceResult;

// Tests against the room left, so the test itself cannot overflow: for a = max - 1 and b = 3 the
// room is max - 3, a is above it, and the result stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A stored value seen again: stored when first seen, counted when changed.
template <class T>
void note(std::optional<T>& stored, const std::optional<T>& now, std::uint64_t& changes) {
  // A value that was not read is no change, and the stored one stays for the next comparison: 5,
  // nothing, 5 counts zero changes, and a 7 after that counts one.
  if (!now) return;
  if (stored && *stored != *now) ++changes;
  stored = now;
}

// The shared pointer returned keeps the engine alive for the length of the caller's request.
SourceResult<std::shared_ptr<EngineState>> engine_of(const SharedLink& link) {
  auto engine = link->engine_arc();
  if (!engine) return std::unexpected(SourceError::storage(std::string(kNotRunning)));
  return engine;
}

SourceResult<SharedSet> phone_set(const SharedLink& link) {
  auto engine = engine_of(link);
  if (!engine) return std::unexpected(engine.error());
  return (*engine)->albums_for_phones();
}

}  // namespace

// The version is the record's entry count plus a base time plus the changes counted so far. With
// base 1000 and 5 entries it starts at 1005; new photo totals make it 1006, one more record entry
// 1007. The base is fixed at the first fold, so the passing of time alone never moves the version.
std::uint64_t fold_version(VersionKept& kept, const Reading& now, std::int64_t now_ms) {
  note(kept.inputs_hash, now.inputs_hash, kept.changes);
  if (!kept.base_ms) kept.base_ms = now_ms;
  note(kept.totals, now.totals, kept.changes);
  // Unlike note, an album version that goes missing counts as a change and clears the stored one;
  // the version that appears next is then stored without being counted.
  if (!kept.albums_version) {
    kept.albums_version = now.albums_version;
  } else if (kept.albums_version != now.albums_version) {
    ++kept.changes;
    kept.albums_version = now.albums_version;
  }
  // A clock before 1970 adds nothing rather than wrapping.
  const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(*kept.base_ms, 0));
  return saturating_add(now.record_entries, saturating_add(base, kept.changes));
}

SharedLink make_fetch_link() { return std::make_shared<FetchLink>(); }

std::shared_ptr<EngineState> FetchLink::engine_arc() const {
  std::lock_guard lock(engine_mu_);
  return engine_.lock();
}

void FetchLink::set_engine(std::weak_ptr<EngineState> engine) {
  std::lock_guard lock(engine_mu_);
  engine_ = std::move(engine);
}

std::optional<std::pair<std::uint64_t, SharedSet>> FetchLink::kept() const {
  std::lock_guard lock(kept_mu_);
  return kept_;
}

// Version and set are replaced together as one pair, so a reader of kept() never sees a set under
// another set's number. Only the latest pair is held.
void FetchLink::keep(std::uint64_t version, SharedSet set) {
  std::lock_guard lock(kept_mu_);
  kept_ = std::pair{version, std::move(set)};
}

// Zero stands for no version, whether the engine is gone or its reading failed.
std::uint64_t EngineAlbums::version() const {
  auto engine = engine_of(link_);
  if (!engine) return 0;
  return (*engine)->catalogue_version().value_or(0);
}

SourceResult<std::vector<qor_transfer::fetch::AlbumItem>> EngineAlbums::albums() const {
  auto set = phone_set(link_);
  if (!set) return std::unexpected(set.error());
  std::vector<qor_transfer::fetch::AlbumItem> items;
  items.reserve((*set)->rows.size());
  for (const auto& row : (*set)->rows) items.push_back(album_item(row));
  return items;
}

// The empty optional covers both an unknown album and a set that could not be had; an album
// without photos gives an empty list instead.
std::optional<std::vector<std::pair<Hash32, bool>>> EngineAlbums::album_photos(
    const std::string& album) const {
  auto set = phone_set(link_);
  if (!set) return std::nullopt;
  // Exactly this id: an earlier id is followed only for the page.
  for (const auto& row : (*set)->rows)
    if (row.id == album) return row.photos;
  return std::nullopt;
}

std::vector<std::string> EngineAlbums::albums_of(const Hash32& hash) const {
  std::vector<std::string> ids;
  auto set = phone_set(link_);
  if (!set) return ids;
  for (const auto& row : (*set)->rows)
    for (const auto& [h, estimated] : row.photos)
      if (h == hash) {
        ids.push_back(row.id);
        // One hit is enough: without the break an album holding the photo twice would be listed
        // twice.
        break;
      }
  return ids;
}

std::optional<qor_transfer::fetch::GlobeData> EngineAlbums::globe(
    const std::optional<qor_record::ids::PersonId>& person) const {
  auto engine = engine_of(link_);
  if (!engine) return std::nullopt;
  // Read before the globe, so if photos change in between, newer content goes out under the older
  // number and not old content under a newer one.
  auto version = (*engine)->catalogue_version();
  if (!version) return std::nullopt;
  // Owns the text that the string_view passed to globe() points into, so it has to outlive that
  // call.
  std::optional<std::string> who;
  if (person) who = person->text();
  auto answer = (*engine)->globe(who ? std::optional<std::string_view>(*who) : std::nullopt);
  // CBOR text must be valid UTF-8, so a body that is not gives no globe at all.
  if (!answer || !qor_text::is_valid_utf8(*answer->body)) return std::nullopt;
  return qor_transfer::fetch::GlobeData{qor_cbor::Value(*answer->body), *version};
}

// The source owns the library handle given here, while the albums are reached through the link on
// each request. A later set_library therefore does not change which library this handler reads;
// that takes a new handler.
std::shared_ptr<qor_transfer::fetch::FetchHandler> fetch_handler(
    const std::shared_ptr<EngineState>& engine, qor_library::core::Library library) {
  auto albums = std::make_shared<const EngineAlbums>(engine->fetch_link());
  auto source =
      std::make_shared<const qor_transfer::fetch::LibrarySource>(std::move(library), albums);
  return std::make_shared<qor_transfer::fetch::FetchHandler>(source, engine->config().clock);
}

// Picks the name that occurs in the most runs; the length of a run plays no part. Only a higher
// count replaces the best, so a tie goes to the name seen first: for runs A, B, B, A both count 2
// and A wins. The map's keys point into the row's own strings.
std::optional<std::string> place_of(const ::qor_album::rows::AlbumRow& row) {
  if (!row.facts || row.facts->place_runs.empty()) return std::nullopt;
  std::map<std::string_view, std::size_t> counts;
  for (const auto& run : row.facts->place_runs) ++counts[run.name];
  const std::string* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& run : row.facts->place_runs) {
    const std::size_t n = counts[run.name];
    if (n > best_count) {
      best = &run.name;
      best_count = n;
    }
  }
  return *best;
}

qor_transfer::fetch::AlbumItem album_item(const ::qor_album::rows::AlbumRow& row) {
  qor_transfer::fetch::AlbumItem item;
  item.id = row.id;
  item.name = row.name;
  item.album_kind = row.kind == "trip"   ? qor_transfer::fetch::AlbumItem::trip
                    : row.kind == "hand" ? qor_transfer::fetch::AlbumItem::by_hand
                                         : qor_transfer::fetch::AlbumItem::other;
  item.first_day = row.start_date;
  item.last_day = row.end_date;
  item.count = row.photos.size();
  item.people = row.person_ids;
  item.cover = row.cover;
  item.place = place_of(row);
  return item;
}

// Writes the error as one line, with absent optionals as None and present ones as Some(...). Code
// and message go through a JSON dump, which adds the quotes and escapes quotes and line breaks
// inside them.
std::string failed(const qor_api::errors::ApiError& e) {
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "None";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, nlohmann::json>) {
      return "Some(" + v->dump() + ")";
    } else {
      return "Some(" + std::to_string(*v) + ")";
    }
  };
  return "ApiError { status: " + std::to_string(e.status()) +
         ", code: " + nlohmann::json(std::string(e.code())).dump() +
         ", message: " + nlohmann::json(std::string(e.message())).dump() +
         ", details: " + opt(e.details()) + ", retry_after_ms: " + opt(e.retry_after_ms()) + " }";
}

}  // namespace family_fetch

// Works only once a shared_ptr owns this object. Called from the constructor, it would link an
// empty handle.
void EngineState::link_fetch() { fetch_link_->set_engine(weak_from_this()); }

std::expected<std::uint64_t, ApiError> EngineState::catalogue_version() {
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  // While a viewer's catalogue is being filled, totals and rows are left unread. fold_version
  // ignores absent values, so the half-filled state does not push the version up at every call.
  const bool busy = library->is_viewer() &&
                    (library->catalogue_store_running() || library->catalogue_first_fill());
  family_fetch::Reading now;
  if (!busy) {
    auto totals = library->photo_totals();
    if (!totals) return std::unexpected(ApiError::from(totals.error()));
    now.totals = {totals->count, totals->bytes, library->previews_finished()};
  }
  if (auto family = node_family()) {
    now.record_entries = family->record.read([](const qor_record::record::FamilyRecord& record) {
      std::uint64_t n = 0;
      for (const auto& [author, chain] : record.chains()) n += chain.size();
      return n;
    });
  }
  if (auto cached = album_list_->cached()) now.albums_version = cached->version;
  if (!busy) {
    std::optional<std::uint64_t> rows_hash;
    // Three outcomes: a remembered hash is used as it is; a successful answer without one has the
    // rows read and hashed now; a failed answer leaves rows_hash empty, and the inputs then count
    // as unchanged.
    if (auto memo = album_list_->rows_hash_if_unchanged(*library); memo && *memo) {
      rows_hash = **memo;
    } else if (memo) {
      if (auto read = album_list_->read_photo_rows(*library)) rows_hash = read->first;
    }
    if (rows_hash) {
      // The row hash is laid out lowest byte first (0x0102 becomes 02, 01, then six zeros) and the
      // text of the hand input is hashed on top, so a change in either one changes inputs_hash.
      std::array<std::uint8_t, 8> lowest_first{};
      for (std::size_t i = 0; i < lowest_first.size(); ++i)
        lowest_first[i] = static_cast<std::uint8_t>(*rows_hash >> (8 * i));
      now.inputs_hash = albums::fnv(albums::fnv(albums::kFnvBasis, lowest_first),
                                    albums::hand_text(album_list_->hand_input()));
    }
  }
  const std::int64_t wall = now_ms();
  return fetch_link_->with_seen(
      [&](family_fetch::VersionKept& kept) { return family_fetch::fold_version(kept, now, wall); });
}

// Gives out the kept set while the version stands and builds a new one otherwise. During a
// viewer's fill both the version check and the keeping are skipped, so a partial set is never
// stored.
std::expected<SharedSet, qor_transfer::fetch::SourceError> EngineState::albums_for_phones() {
  using qor_transfer::fetch::SourceError;
  auto for_phones = [this]() -> std::expected<SharedSet, SourceError> {
    auto set = albums_of(true);
    if (!set) return std::unexpected(SourceError::storage(family_fetch::failed(set.error())));
    // A set still arriving is not given out: the phone gets a busy answer carrying kBusyMs.
    if ((*set)->arriving) return std::unexpected(SourceError::busy(family_fetch::kBusyMs));
    return *set;
  };
  auto open = this->library();
  const bool filling = open && open->is_viewer() &&
                       (open->catalogue_store_running() || open->catalogue_first_fill());
  if (filling) return for_phones();
  auto version = catalogue_version();
  if (!version) return std::unexpected(SourceError::storage(family_fetch::failed(version.error())));
  if (auto kept = fetch_link_->kept(); kept && kept->first == *version) return kept->second;
  auto set = for_phones();
  if (!set) return set;
  // Asked again because the store may have started running during the build; the set is then
  // returned but not kept.
  if (!(open && open->is_viewer() && open->catalogue_store_running())) {
    // Building the set can itself move the album list's version. If the version was 1006 before
    // and is 1007 after, the set is kept under 1007, which the next call will read; under 1006 it
    // would not be found again.
    auto again = catalogue_version();
    if (!again) return std::unexpected(SourceError::storage(family_fetch::failed(again.error())));
    fetch_link_->keep(*again, *set);
  }
  return set;
}

}  // namespace qor_state
