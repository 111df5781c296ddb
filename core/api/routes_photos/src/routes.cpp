// The photo list, calendar, hash list and single photo routes, and the
// light read the list goes through.

#include <chrono>

#include "qor/api/routes_photos/photos.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/text/utf8.hpp"
#include "request_note.hpp"

namespace qor_api::routes_photos {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;
using JsonResult = std::expected<json, ApiError>;

// Compact, keys in byte order; text that is not UTF-8 (a file name from
// disk) is replaced rather than failing the answer.
http::Response answer(const json& j) {
  // The false turns off ASCII escaping, so other characters go out as UTF-8. The library's default
  // error handler would throw on an invalid byte.
  return http::json(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

ApiError no_host() { return ApiError::internal("the engine state is not ready"); }

ApiError stopped(const qor_async::Error& e) { return ApiError::internal(e.message()); }

// Called at the start of closures that run on the blocking pool, so a seam runs on a pool thread,
// not on the coroutine's executor. An unset seam is skipped.
void run_seam(const RouteSeams& seams) {
  if (seams.in_blocking_read) seams.in_blocking_read();
}

// The light-read task: the work, and a success remembered under the
// generation read before it began.
asio::awaitable<JsonResult> light_task(std::shared_ptr<PhotoHost> host, std::string key,
                                       std::uint64_t generation, LightWork work) {
  auto r = co_await work();
  // A failure is not remembered, so it cannot take the place of an earlier good answer.
  // Remembering happens here in the task, so it also takes place when the request has stopped
  // waiting.
  if (r) host->remember_answer(key, *r, generation);
  co_return r;
}

// The work light_read runs for the photo list. It takes its arguments by value because the task
// running it can outlive the request.
asio::awaitable<JsonResult> list_work(std::shared_ptr<PhotoHost> host, std::string raw,
                                      std::shared_ptr<request_log::Note> note, RouteSeams seams) {
  auto library = host->library();
  if (!library) co_return std::unexpected(library.error());
  auto q = co_await photo_query_named(host, raw);
  if (!q) co_return std::unexpected(q.error());
  co_return co_await photos_answer(std::move(*library), std::move(*q), std::move(note),
                                   std::move(seams));
}

// The open library, then the filters: without a family nothing of the
// query is read.
asio::awaitable<std::expected<std::pair<Library, PhotoQuery>, ApiError>> open_and_filter(
    std::shared_ptr<PhotoHost> host, std::string_view raw) {
  // The calendar and hash handlers pass the host on unchecked, so the test for null is made here
  // for both.
  if (!host) co_return std::unexpected(no_host());
  auto library = host->library();
  if (!library) co_return std::unexpected(library.error());
  auto q = co_await photo_query_named(host, raw);
  if (!q) co_return std::unexpected(q.error());
  co_return std::pair{std::move(*library), std::move(*q)};
}

// What a duplicates query needs beyond the page: the file count by hash, and the totals of the
// extra copies, which are set on a first page only.
struct Copies {
  std::map<qor_record::ids::Hash32, std::uint32_t> counts;
  std::optional<qor_library::index::PhotoTotals> extra;
};

}  // namespace

// Reads one page on the blocking pool, makes a second pool read for a duplicates query, and then
// builds the JSON. Figures for the request log are written to note on the way.
asio::awaitable<JsonResult> photos_answer(Library library, PhotoQuery query,
                                          std::shared_ptr<request_log::Note> note,
                                          RouteSeams seams) {
  const auto started = Steady::now();
  // Copied, not moved: library and query are used again by the count read, and the query's
  // switches steer the encoding.
  auto read = [library, query, seams] {
    run_seam(seams);
    return library.photos(query);
  };
  auto page = co_await qor_async::run_blocking(std::move(read));
  if (!page) co_return std::unexpected(stopped(page.error()));
  // The outer result is the pool's, the inner one the library's. Both have to be good before
  // value() is used below.
  if (!*page) co_return std::unexpected(ApiError::from(page->error()));
  note->items.store(page->value().items.size());
  request_log::Note::set_micros(note->index, Steady::now() - started);
  // The encode time starts here, so for a duplicates query it also takes in the count read below.
  const auto encoding = Steady::now();

  Copies copies;
  if (query.duplicates) {
    std::vector<qor_record::ids::Hash32> hashes;
    for (const auto& item : page->value().items) hashes.push_back(item.row.hash);
    // A query without a cursor is the first page. The extra totals are read for it alone, so later
    // pages carry no extra_bytes or extra_files.
    const bool first_page = !query.cursor.has_value();
    auto count = [library, query, seams, hashes = std::move(hashes),
                  first_page]() -> qor_library::core::Result<Copies> {
      run_seam(seams);
      Copies out;
      auto counts = library.file_counts(hashes);
      if (!counts) return std::unexpected(counts.error());
      out.counts = std::move(*counts);
      if (first_page) {
        auto extra = library.extra_totals(query);
        if (!extra) return std::unexpected(extra.error());
        out.extra = *extra;
      }
      return out;
    };
    auto r = co_await qor_async::run_blocking(std::move(count));
    if (!r) co_return std::unexpected(stopped(r.error()));
    if (!*r) co_return std::unexpected(ApiError::from(r->error()));
    copies = std::move(**r);
  }

  json items = json::array();
  // A copy, so that the next line can change the item without touching the page.
  for (auto item : page->value().items) {
    // Under the missing filter the original counts as absent: "original" drops out of local, and
    // file_missing turns true unless the photo is held elsewhere.
    if (query.missing) item.original_here = false;
    json j = photo_item_json(item, false);
    if (query.duplicates) {
      // A hash without a count leaves file_count out instead of writing zero.
      if (auto it = copies.counts.find(item.row.hash); it != copies.counts.end())
        j["file_count"] = it->second;
    }
    items.push_back(std::move(j));
  }
  json out = json::object();
  if (copies.extra) {
    out["extra_bytes"] = copies.extra->bytes;
    out["extra_files"] = copies.extra->count;
  }
  out["items"] = std::move(items);
  const auto& next = page->value().next_cursor;
  out["next_cursor"] = next ? json(*next) : json(nullptr);
  out["total"] = page->value().total;
  out["total_bytes"] = page->value().total_bytes;
  request_log::Note::set_micros(note->encode, Steady::now() - encoding);
  co_return out;
}

// Runs the work as a task of its own and waits for it until the deadline. After that a remembered
// answer is served if there is one; otherwise the request waits for the task to the end. Either
// way the task runs on and can refresh the remembered answer for later requests.
asio::awaitable<Answer> light_read(std::shared_ptr<PhotoHost> host, std::string key,
                                   LightWork work) {
  // Must be read before the task is spawned. If the generation moves on during the read, the
  // result is then stored under the old number and not passed off as belonging to the new one.
  const auto generation = host->memo_generation();
  // The wait counts from the request: the read may start on another thread
  // before this coroutine arms its timer.
  const auto deadline = host->clock()->monotonic().saturating_add(kLightWait);
  auto task = qor_async::spawn(co_await asio::this_coro::executor,
                               light_task(host, key, generation, std::move(work)));
  // The task goes on alone whenever this request stops waiting for it,
  // also when the request itself is stopped.
  struct Release {
    // A reference, so the handle must be declared before this guard. Locals are destroyed in
    // reverse order, and the detach therefore runs while the handle still exists, on each way out
    // of the coroutine.
    qor_async::JoinHandle<JsonResult>& task;
    ~Release() { task.detach(); }
  } release{task};

  // A starting value only; it is replaced on each path that goes on to the checks below.
  qor_async::TaskResult<JsonResult> done = std::unexpected(qor_async::Error::closed());
  auto in_time =
      co_await qor_async::select(task.join(), qor_async::sleep_until(host->clock(), deadline));
  // Index 0 means the task finished before the timer.
  if (in_time.index() == 0) {
    done = std::move(std::get<0>(in_time));
  } else {
    // The age limit keeps an old answer from being served. This return leaves the task running,
    // and the guard detaches it.
    if (auto kept = host->recall_answer(key, kLightMaxAgeMs)) co_return answer(*kept);
    // Joined again, now without a time limit: the first join lost the race, but the task itself
    // went on.
    done = co_await task.join();
  }
  // The outer error means the task gave no result, the inner one is the work's own answer to the
  // request.
  if (!done) co_return std::unexpected(stopped(done.error()));
  if (!*done) co_return std::unexpected(done->error());
  co_return answer(**done);
}

void add_routes(server::Router& router, HostOf host_of, RouteSeams seams) {
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));

  auto get_photos = [hosts, seams](const server::AppState& state,
                                   http::Request& req) -> asio::awaitable<Answer> {
    auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    std::string raw(req.query());
    // The key is the query text as sent, so "a=1&b=2" and "b=2&a=1" are remembered separately. It
    // is built before raw is moved into the work.
    std::string key = "photos?" + raw;
    // Everything is captured by value, as the work may still run after req is gone. host is copied
    // here because the call below moves the handler's own pointer away.
    LightWork work = [host, raw = std::move(raw), note = note_of(req), seams] {
      return list_work(host, raw, note, seams);
    };
    co_return co_await light_read(std::move(host), std::move(key), std::move(work));
  };

  // Unlike the list, this waits for its read without a deadline and keeps no remembered answer.
  auto get_photos_calendar = [hosts, seams](const server::AppState& state,
                                            http::Request& req) -> asio::awaitable<Answer> {
    auto filtered = co_await open_and_filter((*hosts)(state), req.query());
    if (!filtered) co_return std::unexpected(filtered.error());
    // These names refer into filtered, and both objects are moved into the closure next, so
    // neither may be used after it.
    auto& [library, q] = *filtered;
    auto read = [library = std::move(library), query = std::move(q), seams] {
      run_seam(seams);
      return library.calendar_of(query);
    };
    auto months = co_await qor_async::run_blocking(std::move(read));
    if (!months) co_return std::unexpected(stopped(months.error()));
    if (!*months) co_return std::unexpected(ApiError::from(months->error()));
    json list = json::array();
    for (const auto& m : **months) list.push_back(json{{"count", m.count}, {"month", m.month}});
    co_return answer(json{{"months", std::move(list)}});
  };

  // Returns the hashes that match the filters up to a cap, with totals that come from the match
  // and not from the shortened list.
  auto get_photos_hashes = [hosts, seams](const server::AppState& state,
                                          http::Request& req) -> asio::awaitable<Answer> {
    auto filtered = co_await open_and_filter((*hosts)(state), req.query());
    if (!filtered) co_return std::unexpected(filtered.error());
    auto& [library, q] = *filtered;
    auto note = note_of(req);
    const auto started = Steady::now();
    using Read = std::pair<qor_library::index::MatchingHashes,
                           std::optional<qor_library::index::PhotoTotals>>;
    auto read = [library = std::move(library), query = std::move(q),
                 seams]() -> qor_library::core::Result<Read> {
      run_seam(seams);
      auto hashes = library.photo_hashes(query, kMaxListedHashes);
      if (!hashes) return std::unexpected(hashes.error());
      std::optional<qor_library::index::PhotoTotals> extra;
      // Read in the same closure as the hashes, so one trip to the pool serves both. Without the
      // filter extra stays empty and its two keys are left out.
      if (query.duplicates) {
        auto totals = library.extra_totals(query);
        if (!totals) return std::unexpected(totals.error());
        extra = *totals;
      }
      return Read{std::move(*hashes), extra};
    };
    auto r = co_await qor_async::run_blocking(std::move(read));
    if (!r) co_return std::unexpected(stopped(r.error()));
    if (!*r) co_return std::unexpected(ApiError::from(r->error()));
    const auto& [matching, extra] = **r;
    note->items.store(matching.hashes.size());
    request_log::Note::set_micros(note->index, Steady::now() - started);
    json out = json::object();
    if (extra) {
      out["extra_bytes"] = extra->bytes;
      out["extra_files"] = extra->count;
    }
    json hashes = json::array();
    for (const auto& h : matching.hashes) hashes.push_back(h.text());
    out["hashes"] = std::move(hashes);
    out["total"] = matching.totals.count;
    out["total_bytes"] = matching.totals.bytes;
    // With a cap of 10 and 12 matches, 10 hashes are listed, total is 12 and this is true. With
    // exactly 10 matches it is false.
    out["truncated"] = matching.totals.count > matching.hashes.size();
    co_return answer(out);
  };

  auto get_photo = [hosts](const server::AppState& state,
                           http::Request& req) -> asio::awaitable<Answer> {
    auto host = (*hosts)(state);
    if (!host) co_return std::unexpected(no_host());
    auto library = host->library();
    if (!library) co_return std::unexpected(library.error());
    auto hash = qor_record::ids::Hash32::from_str(req.param("hash").value_or(""));
    if (!hash) co_return std::unexpected(ApiError::bad_request("bad hash"));
    auto details = library->photo(*hash);
    if (!details) co_return std::unexpected(ApiError::from(details.error()));
    // A lookup that worked but found nothing is told apart from a failed one, which was answered
    // just above.
    if (!*details) co_return std::unexpected(ApiError::not_found("no such photo"));
    const auto& d = **details;
    const auto& row = d.row;
    json j = json::object();
    j["albums"] = json::array();
    // The same rule as dated() in photo_json.cpp. It must stay in step with it, or capture_ms and
    // the date_unknown flag from photo_flags would contradict each other.
    j["capture_ms"] = row.capture_ms && *row.capture_ms > 0 ? json(*row.capture_ms) : json(nullptr);
    if (row.media == 2 && row.duration_ms) j["duration_ms"] = *row.duration_ms;
    // Names and paths from disk may hold bytes that are not UTF-8, so they are made valid before
    // going into the JSON.
    j["file_name"] = d.file_name ? json(qor_text::to_valid_utf8(*d.file_name)) : json(nullptr);
    j["flags"] = photo_flags(row);
    j["format"] = format_of(row.original_name);
    j["hash"] = row.hash.text();
    j["media"] = row.media == 2 ? "video" : "photo";
    j["path"] = d.path ? json(qor_text::to_valid_utf8(d.path->string())) : json(nullptr);
    j["person_id"] = row.person ? json(row.person->text()) : json(nullptr);
    j["size_bytes"] = row.size;
    j["source_device"] = row.source_device ? json(row.source_device->text()) : json(nullptr);
    j["tz_offset_min"] = row.capture_offset_min ? json(*row.capture_offset_min) : json(nullptr);
    co_return answer(j);
  };

  router.route("/api/v1/photos", {{"GET", get_photos}});
  router.route("/api/v1/photos/calendar", {{"GET", get_photos_calendar}});
  router.route("/api/v1/photos/hashes", {{"GET", get_photos_hashes}});
  router.route("/api/v1/photos/{hash}", {{"GET", get_photo}});
  // Passes a copy of the HostOf, since the handlers above keep using the shared one.
  add_media_route(router, *hosts, seams);
}

}  // namespace qor_api::routes_photos
