#pragma once
// The album routes of the local API: the album list and one album with its
// history and clashes, an album's photos, a new hand-made album and the
// "seen" mark; beside them the album object other routes share and the job
// that makes the albums again. What they ask of the engine sits behind one
// interface, `AlbumHost`.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/new_marks/album_new.hpp"
#include "qor/album/rows/no_place.hpp"
#include "qor/album/rows/row.hpp"
#include "qor/album/rules/rules.hpp"
#include "qor/api/errors/api_error.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/secrets/random.hpp"
#include "qor/api/server/router.hpp"
#include "qor/library/core/library.hpp"
#include "qor/state/albums/album_set.hpp"

namespace qor_state {
class EngineState;
}

namespace qor_api::routes_albums {

using errors::ApiError;
using qor_album::rows::AlbumRow;
using qor_library::core::Library;

// New marks last while the album's last photo is younger than this.
using qor_album::new_marks::kRecentPhotosMs;
inline constexpr std::size_t kFolderFailuresShown = 100;

// The album list as the engine state keeps it.
using qor_state::AlbumSet;
using qor_state::ForRead;
using qor_state::SharedSet;

using qor_album::new_marks::TimesNow;

struct Detail {
  nlohmann::json edits = nlohmann::json::array();
  nlohmann::json clashes = nlohmann::json::array();
};

// The album object (keys in byte order, `is_new` false) and a row's rule.
using qor_state::album_json;
using qor_state::rule_id_of;
// New on this computer and its last photo less than 60 days old.
bool new_mark(const qor_album::new_marks::AlbumTimes& times, const AlbumRow& row,
              std::int64_t now_ms);
// The album object with its new mark.
nlohmann::json album_item(const AlbumSet& set, const AlbumRow& row, const TimesNow& times);
// {"count", "items": the first 100}; none for no failures.
std::optional<nlohmann::json> folders_failed_json(std::span<const std::string> failures);

// The globe document as JSON bytes, sent as they are, and its tag.
struct GlobeDoc {
  std::shared_ptr<const std::string> bytes;
  std::string tag;  // lower-case hex digits
};

class AlbumHost {
 public:
  virtual ~AlbumHost() = default;

  // The current set, made again when its inputs changed. With `put_off`
  // the host may answer at once with what it has. Blocking.
  virtual std::expected<SharedSet, ApiError> albums_of(bool put_off) = 0;
  // The cached set and whether it is out of date. Blocking.
  virtual std::expected<ForRead, ApiError> albums_for_read() = 0;
  virtual std::vector<std::string> album_folders_failed() const = 0;
  // A copy of the new-album times and the clock's time.
  virtual TimesNow album_times() const = 0;
  // The album's edit history and clashes. Blocking.
  virtual std::expected<Detail, ApiError> album_detail(std::string_view id,
                                                       std::span<const AlbumRow> rows) = 0;
  // The album was opened here. Blocking.
  virtual void album_opened(std::string_view id) = 0;
  // A new hand-made album, once per key. Blocking.
  virtual std::expected<nlohmann::json, ApiError> create_album(std::optional<std::string> key,
                                                               const nlohmann::json& body) = 0;
  virtual std::expected<Library, ApiError> library() const = 0;
  // One album operation once per key: {"album", "entries", "entry"}.
  // Blocking. A host that serves no album changes refuses them.
  virtual std::expected<nlohmann::json, ApiError> album_op(std::string_view id, std::string key,
                                                           const nlohmann::json& body);
  // Photos without a place take an album's place, a point or none, once
  // per key: {"assigned"}. Blocking. Refused by a host that serves no edits.
  virtual std::expected<nlohmann::json, ApiError> assign_place(std::string key,
                                                               const nlohmann::json& body);
  // Whether a person was on a trip: {"placed"}; once per key when there is
  // one. Blocking. Refused by a host that serves no edits.
  virtual std::expected<nlohmann::json, ApiError> on_this_trip(std::optional<std::string> key,
                                                               const nlohmann::json& body);
  // The rules screen, each call blocking; a host that serves no rules
  // refuses them. {"items"}.
  virtual std::expected<nlohmann::json, ApiError> rule_list();
  // A new condition rule: its JSON.
  virtual std::expected<nlohmann::json, ApiError> rule_create(const nlohmann::json& body);
  // The trip rule's settings (null) or a condition rule's (its JSON), one
  // edit at a time with every other album edit.
  virtual std::expected<nlohmann::json, ApiError> rule_put(std::string_view id,
                                                           const nlohmann::json& body);
  virtual std::expected<void, ApiError> rule_delete(std::string_view id);
  // What proposed trip settings would make of the albums; writes nothing.
  virtual std::expected<nlohmann::json, ApiError> rule_preview(const nlohmann::json& body);
  // The globe of one person (a checked `PersonId` text) or of everybody.
  // Blocking.
  virtual std::expected<GlobeDoc, ApiError> globe(const std::optional<std::string>& person);
};

using HostOf = std::function<std::shared_ptr<AlbumHost>(const server::AppState&)>;

// The engine's one album host (kept per engine state): the album set from
// the library's photo rows and the family record, rebuilt when either
// changed, and the new-album times in the library's cache folder.
std::shared_ptr<AlbumHost> engine_album_host(const std::shared_ptr<qor_state::EngineState>& engine);
// A host of its own over `engine`, kept by nobody, whose new album ids take
// their bytes from `random`.
std::shared_ptr<AlbumHost> engine_album_host(const std::shared_ptr<qor_state::EngineState>& engine,
                                             secrets::RandomSource random);
HostOf engine_album_hosts();

// On the blocking pool.
asio::awaitable<std::expected<SharedSet, ApiError>> album_set(std::shared_ptr<AlbumHost> host);
// A stale set that still lists the album is good enough for reading it.
asio::awaitable<std::expected<ForRead, ApiError>> album_set_for_read(
    std::shared_ptr<AlbumHost> host, std::string id);

// Starts a job of `kind` (total 1) that makes the albums again; its result
// is {"albums": n}.
jobs::Job remake_albums_job(const asio::any_io_executor& ex, std::shared_ptr<jobs::JobStore> jobs,
                            std::shared_ptr<AlbumHost> host, std::string_view kind);
// The error's text for a job's failure: its type and every field.
std::string debug_text(const ApiError& e);

// GET /api/v1/albums, GET /api/v1/albums/{id}, GET /api/v1/albums/{id}/photos,
// POST /api/v1/albums, POST /api/v1/albums/{id}/seen and
// POST /api/v1/albums/{id}/ops, GET /api/v1/globe, GET /api/v1/no-place,
// POST /api/v1/no-place/assign, POST /api/v1/on-this-trip, GET and POST
// /api/v1/rules, PUT and DELETE /api/v1/rules/{id} and
// POST /api/v1/rules/{id}/preview.
void add_routes(server::Router& router, HostOf host_of = engine_album_hosts());

}  // namespace qor_api::routes_albums
