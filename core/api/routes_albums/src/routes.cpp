// The five album routes and the helpers other routes share.

#include <algorithm>
#include <chrono>

#include "place_routes.hpp"
#include "qor/album/rows/why.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/query/query.hpp"
#include "qor/api/request_log/request_log.hpp"
#include "qor/api/routes_albums/album_routes.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "rule_routes.hpp"

namespace qor_api::routes_albums {
namespace {

using nlohmann::json;
using server::Answer;
using Steady = std::chrono::steady_clock;

ApiError no_host() { return ApiError::internal("the engine state is not ready"); }
ApiError no_album() { return ApiError::not_found("no such album"); }
using answers::plain;
using answers::stopped;

// Never null, so a route can write its counts without a check. When the request carries no note,
// they go to a fresh one that nobody else holds.
std::shared_ptr<request_log::Note> note_of(const http::Request& req) {
  auto note = req.extensions.get<request_log::Note>();
  return note ? note : std::make_shared<request_log::Note>();
}

// The offset of the next page while more follow; null on the last page.
void set_next_cursor(json& out, std::uint64_t next, std::uint64_t total) {
  // The offset goes out as text. With a total of 120, a next offset of 50 gives "50" and one of
  // 120 gives null.
  out["next_cursor"] = next < total ? json(std::to_string(next)) : json(nullptr);
}

// Checks the whole query before it asks for the set, so a bad parameter costs no blocking task.
// Filtering comes before paging, so offsets and the cursor count only albums of the asked kind.
asio::awaitable<Answer> get_albums(const std::shared_ptr<AlbumHost>& host, http::Request& req) {
  const std::string_view raw = req.query();
  auto sort = query::get(raw, "sort");
  // Leaving "sort" out means the same as "date": both keep the order the set's rows already have.
  if (sort && *sort != "newest" && *sort != "date")
    co_return std::unexpected(server::bad_field("sort", "out_of_range"));
  auto kind = query::get(raw, "kind");
  if (kind && *kind != "trip" && *kind != "rule" && *kind != "hand")
    co_return std::unexpected(server::bad_field("kind", "out_of_range"));
  auto page = server::page_of(raw);
  if (!page) co_return std::unexpected(page.error());
  auto set = co_await album_set(host);
  if (!set) co_return std::unexpected(set.error());
  // One copy of the times serves the order and every new mark.
  const TimesNow times = host->album_times();

  // These point into the set's rows; the local set keeps them valid until the answer is built.
  std::vector<const AlbumRow*> kept;
  for (const auto& row : (*set)->rows)
    if (!kind || row.kind == *kind) kept.push_back(&row);
  if (sort == "newest") {
    auto made = [&](const AlbumRow* row) -> std::int64_t {
      auto it = times.times.entries.find(row->id);
      // An album with no recorded time counts as made at 0, which puts it behind every album with
      // a positive time.
      return it == times.times.entries.end() ? 0 : it->second.made_ms;
    };
    // The stable sort leaves albums with equal times, such as all those without one, in the set's
    // own order.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const AlbumRow* a, const AlbumRow* b) { return made(a) > made(b); });
  }
  json items = json::array();
  // Both ends are clamped to the list. With 45 albums, offset 40 and limit 20 give rows 40 to 44;
  // offset 100 gives 45 for both ends and so an empty page.
  const std::uint64_t from = std::min<std::uint64_t>(page->offset, kept.size());
  const std::uint64_t to = std::min<std::uint64_t>(kept.size(), from + page->limit);
  for (std::uint64_t i = from; i < to; ++i) items.push_back(album_item(**set, *kept[i], times));
  json out = json::object();
  if ((*set)->arriving) out["arriving"] = true;
  if (auto failed = folders_failed_json(host->album_folders_failed()))
    out["folders_failed"] = std::move(*failed);
  const std::uint64_t taken = to - from;
  out["items"] = std::move(items);
  // Counts from the offset as asked, not the clamped one. An offset past the end is still not
  // below the total, so the cursor is null there too.
  set_next_cursor(out, page->offset + taken, kept.size());
  co_return server::answer_with_etag(out, req.headers);
}

// The row, the detail and the reasons all come from one set, even when that set is stale, so the
// parts of the answer fit each other.
asio::awaitable<Answer> get_album(const std::shared_ptr<AlbumHost>& host, http::Request& req) {
  const std::string id = answers::path_id(req);
  auto got = co_await album_set_for_read(host, id);
  if (!got) co_return std::unexpected(got.error());
  // This share keeps the row pointer valid across the wait below, whatever set the host moves on
  // to meanwhile.
  const SharedSet set = got->set;
  const AlbumRow* row = set->find(id);
  if (row == nullptr) co_return std::unexpected(no_album());
  json out = album_item(*set, *row, host->album_times());
  // The task captures the set itself because it is given a view of the set's rows, and copies the
  // id so that it needs nothing from this frame.
  auto read = [host, set, current = row->id] { return host->album_detail(current, set->rows); };
  auto detail = co_await qor_async::run_blocking(std::move(read));
  if (!detail) co_return std::unexpected(stopped(detail.error()));
  if (!*detail) co_return std::unexpected(detail->error());
  out["clashes"] = std::move((*detail)->clashes);
  json days = json::array();
  for (const auto& [date, place] : row->day_places)
    days.push_back({{"date", date}, {"place", place}});
  out["days"] = std::move(days);
  out["edits"] = std::move((*detail)->edits);
  // Tells the page that it was answered from an older set while a newer one is being made.
  if (got->stale) out["newer_pass"] = true;
  out["why"] = qor_album::rows::why_json(*row, set->rows, set->trip);
  co_return server::answer_with_etag(out, req.headers);
}

// Pages over the row's photo list, then joins the library's items back to that list by hash. The
// join does not rely on the library keeping the order or returning an item for each hash.
asio::awaitable<Answer> get_album_photos(const std::shared_ptr<AlbumHost>& host,
                                         http::Request& req) {
  auto page = server::page_of(req.query());
  if (!page) co_return std::unexpected(page.error());
  const std::string id = answers::path_id(req);
  auto got = co_await album_set_for_read(host, id);
  if (!got) co_return std::unexpected(got.error());
  const SharedSet set = got->set;
  const AlbumRow* row = set->find(id);
  if (row == nullptr) co_return std::unexpected(no_album());
  const std::uint64_t total = row->photos.size();
  const std::uint64_t from = std::min<std::uint64_t>(page->offset, total);
  // With 1200 photos, offset 1000 and limit 500 this gives 1200, so the page holds 200 photos and
  // the cursor is null.
  const std::uint64_t to = std::min<std::uint64_t>(total, from + page->limit);
  std::vector<qor_record::ids::Hash32> hashes;
  std::unordered_map<qor_record::ids::Hash32, bool> estimated;
  for (std::uint64_t i = from; i < to; ++i) {
    hashes.push_back(row->photos[i].first);
    // If a hash came twice in one page, emplace would keep the flag of the first.
    estimated.emplace(row->photos[i].first, row->photos[i].second);
  }
  auto library = host->library();
  if (!library) co_return std::unexpected(library.error());
  auto note = note_of(req);
  const auto started = Steady::now();
  // One page of at most 500 rows on a read handle: quick enough for the
  // request's own task.
  auto items = library->photo_items(hashes);
  if (!items) co_return std::unexpected(ApiError::from(items.error()));
  // The count and the time are noted only after a read that worked; a failed one returns before
  // this.
  note->items.store(items->size());
  request_log::Note::set_micros(note->index, Steady::now() - started);
  const std::unordered_set<qor_record::ids::Hash32> by_date(row->by_date.begin(),
                                                            row->by_date.end());
  json list = json::array();
  for (const auto& item : *items) {
    const bool dated = by_date.contains(item.row.hash);
    auto it = estimated.find(item.row.hash);
    // A photo that is in the album by its date is never shown as estimated, even when its own flag
    // is set: by_date wins.
    const bool est = it != estimated.end() && it->second && !dated;
    json j = routes_photos::photo_item_json(item, est);
    j["by_date"] = dated;
    list.push_back(std::move(j));
  }
  json out = json::object();
  out["items"] = std::move(list);
  if (got->stale) out["newer_pass"] = true;
  // Advances by the hashes taken from the album, not by the items returned, so a page with fewer
  // items than hashes neither repeats nor skips photos.
  set_next_cursor(out, page->offset + (to - from), total);
  out["total"] = total;
  co_return plain(out);
}

// The body is read before the key is checked, so a request with both wrong gets the body's error.
asio::awaitable<Answer> post_album(const std::shared_ptr<AlbumHost>& host, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto key = answers::required_key(req.headers);
  if (!key) co_return std::unexpected(key.error());
  auto doc = std::make_shared<const json>(std::move(*body));
  // The closure owns all that it uses: a share of the host, a share of the parsed body and a copy
  // of the key.
  auto make = [host, doc, k = *key] { return host->create_album(k, *doc); };
  auto made = co_await qor_async::run_blocking(std::move(make));
  if (!made) co_return std::unexpected(stopped(made.error()));
  if (!*made) co_return std::unexpected(made->error());
  co_return plain(**made);
}

// Here the key is checked before the body is read, so a request without one is refused for the key
// whatever its body holds.
asio::awaitable<Answer> post_album_op(const std::shared_ptr<AlbumHost>& host, http::Request& req) {
  const std::string id = answers::path_id(req);
  auto key = answers::required_key(req.headers);
  if (!key) co_return std::unexpected(key.error());
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  auto doc = std::make_shared<const json>(std::move(*body));
  auto change = [host, doc, id, k = *key] { return host->album_op(id, k, *doc); };
  auto done = co_await qor_async::run_blocking(std::move(change));
  if (!done) co_return std::unexpected(stopped(done.error()));
  if (!*done) co_return std::unexpected(done->error());
  co_return plain(**done);
}

// The document's bytes go out untouched; a page holding this exact tag
// gets 304. Only the first If-None-Match counts, compared byte for byte.
asio::awaitable<Answer> get_globe(const std::shared_ptr<AlbumHost>& host, http::Request& req) {
  std::optional<std::string> person = query::get(req.query(), "person");
  // Only the form of the id is checked here. The host gets the text as it was sent, or an empty
  // optional when no person was named.
  if (person && !qor_record::ids::PersonId::from_str(*person))
    co_return std::unexpected(server::bad_field("person", "not_allowed_characters"));
  auto read = [host, person] { return host->globe(person); };
  auto got = co_await qor_async::run_blocking(std::move(read));
  if (!got) co_return std::unexpected(stopped(got.error()));
  if (!*got) co_return std::unexpected(got->error());
  // The quotes are part of the tag as it is sent and as it comes back, so they have to be added
  // before the comparison: abc is compared as "abc" with its quotes.
  const std::string tag = "\"" + (*got)->tag + "\"";
  // A list of tags, a "*" or a weak tag with W/ in front does not equal the tag and gets the whole
  // document.
  if (auto sent = req.headers.get("If-None-Match");
      sent && http::visible_ascii(*sent) && *sent == tag) {
    http::Response not_modified;
    not_modified.status = 304;
    co_return not_modified;
  }
  http::Response r = http::json(*(*got)->bytes);
  r.headers.set("ETag", tag);
  co_return r;
}

// The album has to be in the set before it is marked, so an unknown id is answered as not found
// and records nothing.
asio::awaitable<Answer> post_album_seen(const std::shared_ptr<AlbumHost>& host,
                                        http::Request& req) {
  const std::string id = answers::path_id(req);
  auto set = co_await album_set(host);
  if (!set) co_return std::unexpected(set.error());
  const AlbumRow* row = (*set)->find(id);
  if (row == nullptr) co_return std::unexpected(no_album());
  // Passes the id of the row that was found, not the text of the path. The call returns nothing,
  // so only the task's own failure can be reported.
  auto mark = [host, current = row->id] { host->album_opened(current); };
  auto done = co_await qor_async::run_blocking(std::move(mark));
  if (!done) co_return std::unexpected(stopped(done.error()));
  co_return http::no_content();
}

// Makes the newer set while a reader goes on with the stale one.
asio::awaitable<void> rebuild(std::shared_ptr<AlbumHost> host) {
  // Asking for the set is what gets it made. A failure is dropped, since the reader that started
  // this does not wait for it.
  auto made = co_await album_set(std::move(host));
  (void)made;
}

// The parameters are taken by value because the task is detached and outlives the call that
// started it. Each of the three ways out closes the job, so it is not left running once the host's
// call has returned.
asio::awaitable<void> remake_task(std::shared_ptr<jobs::JobStore> jobs,
                                  std::shared_ptr<AlbumHost> host, std::string id) {
  auto make = [host] { return host->albums_of(false); };
  auto made = co_await qor_async::run_blocking(std::move(make));
  if (!made) {
    jobs->fail(id, {{"code", "internal"}, {"message", made.error().message()}});
  } else if (!*made) {
    // The job's code is "internal" for any failure, so the host's own status and code are kept
    // inside the message text.
    jobs->fail(id, {{"code", "internal"}, {"message", debug_text(made->error())}});
  } else {
    jobs->finish(id, {{"albums", (**made)->rows.size()}});
  }
}

}  // namespace

// This base version refuses whatever it is given and changes nothing; the route sends the refusal
// on as an internal error.
std::expected<json, ApiError> AlbumHost::album_op(std::string_view, std::string, const json&) {
  return std::unexpected(ApiError::internal("album changes are not served here"));
}

std::expected<json, ApiError> AlbumHost::assign_place(std::string, const json&) {
  return std::unexpected(ApiError::internal("places are not given here"));
}

std::expected<json, ApiError> AlbumHost::on_this_trip(std::optional<std::string>, const json&) {
  return std::unexpected(ApiError::internal("trip marks are not given here"));
}

namespace {
// One refusal shared by the base versions of the five rule methods below, so they all answer
// alike.
ApiError no_rules() { return ApiError::internal("rules are not served here"); }
}  // namespace

std::expected<json, ApiError> AlbumHost::rule_list() { return std::unexpected(no_rules()); }
std::expected<json, ApiError> AlbumHost::rule_create(const json&) {
  return std::unexpected(no_rules());
}
std::expected<json, ApiError> AlbumHost::rule_put(std::string_view, const json&) {
  return std::unexpected(no_rules());
}
// Success would carry no JSON, hence the void result; the refusal is the same as for the others.
std::expected<void, ApiError> AlbumHost::rule_delete(std::string_view) {
  return std::unexpected(no_rules());
}
std::expected<json, ApiError> AlbumHost::rule_preview(const json&) {
  return std::unexpected(no_rules());
}

std::expected<GlobeDoc, ApiError> AlbumHost::globe(const std::optional<std::string>&) {
  return std::unexpected(ApiError::internal("the globe is not served here"));
}

// The time is passed in rather than read here, so all the albums of one answer are judged at the
// same moment.
bool new_mark(const qor_album::new_marks::AlbumTimes& times, const AlbumRow& row,
              std::int64_t now_ms) {
  return qor_album::new_marks::is_new_album(times, row.id, row.end_ms, now_ms);
}

// The mark is put on top of the set's own JSON because it depends on the times and the clock,
// which can change while the set stays the same.
json album_item(const AlbumSet& set, const AlbumRow& row, const TimesNow& times) {
  json j = set.json(row);
  j["is_new"] = new_mark(times.times, row, times.now_ms);
  return j;
}

// Nothing at all when there are no failures, so the caller leaves the key out. The count is the
// full number while the items stop at the cap: with a cap of 3, five failures would give a count
// of 5 and three items.
std::optional<json> folders_failed_json(std::span<const std::string> failures) {
  if (failures.empty()) return std::nullopt;
  json items = json::array();
  for (std::size_t i = 0; i < failures.size() && i < kFolderFailuresShown; ++i)
    items.push_back(failures[i]);
  return json{{"count", failures.size()}, {"items", std::move(items)}};
}

// Writes the error on one line for a job's message. Status 404, code "x" and message "y" with
// nothing else give: ApiError { status: 404, code: "x", message: "y", details: None,
// retry_after_ms: None }.
std::string debug_text(const ApiError& e) {
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "None";
    // The branch is chosen at compile time because the two kinds of value need different calls:
    // details are JSON and are dumped, the delay is a number.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, json>) {
      return "Some(" + v->dump() + ")";
    } else {
      return "Some(" + std::to_string(*v) + ")";
    }
  };
  // Code and message pass through JSON so that they come out quoted, with quotes and line breaks
  // inside them escaped.
  return "ApiError { status: " + std::to_string(e.status()) +
         ", code: " + json(std::string(e.code())).dump() +
         ", message: " + json(std::string(e.message())).dump() + ", details: " + opt(e.details()) +
         ", retry_after_ms: " + opt(e.retry_after_ms()) + " }";
}

// Folds the two layers of result into one: a task that failed becomes an internal error, otherwise
// the host's set or its refusal is passed on. The host is taken by value so that it lives across
// the wait.
asio::awaitable<std::expected<SharedSet, ApiError>> album_set(std::shared_ptr<AlbumHost> host) {
  auto read = [host] { return host->albums_of(true); };
  auto got = co_await qor_async::run_blocking(std::move(read));
  if (!got) co_return std::unexpected(stopped(got.error()));
  co_return std::move(*got);
}

// Prefers a quick answer to a new one: a stale set will do if it has the album, and only otherwise
// does the reader wait. An id missing from a current set is not an error here; the caller's own
// find has to deal with it.
asio::awaitable<std::expected<ForRead, ApiError>> album_set_for_read(
    std::shared_ptr<AlbumHost> host, std::string id) {
  auto read = [host] { return host->albums_for_read(); };
  auto got = co_await qor_async::run_blocking(std::move(read));
  if (!got) co_return std::unexpected(stopped(got.error()));
  if (!*got) co_return std::unexpected(got->error());
  if (!(*got)->stale) co_return ForRead{(*got)->set, false};
  if ((*got)->set->find(id) != nullptr) {
    // The rebuild runs on the reader's executor but detached, so the answer does not wait for it.
    auto ex = co_await asio::this_coro::executor;
    qor_async::spawn(ex, rebuild(host)).detach();
    co_return ForRead{(*got)->set, true};
  }
  // The stale set does not know the id, but the newer one may, so "not found" cannot be decided
  // before that set is there.
  auto fresh = co_await album_set(host);
  if (!fresh) co_return std::unexpected(fresh.error());
  co_return ForRead{*fresh, false};
}

// The job is started before the task is spawned, because the task needs its id to report the end.
// The caller gets the job as it was at the start; the outcome goes to the store under that id.
jobs::Job remake_albums_job(const asio::any_io_executor& ex, std::shared_ptr<jobs::JobStore> jobs,
                            std::shared_ptr<AlbumHost> host, std::string_view kind) {
  auto job = jobs->start(kind, 1);
  qor_async::spawn(ex, remake_task(jobs, std::move(host), job.id)).detach();
  return job;
}

void add_routes(server::Router& router, HostOf host_of) {
  // All handlers share this one function object, which lives on in them after add_routes has
  // returned.
  auto hosts = std::make_shared<const HostOf>(std::move(host_of));
  // The host is held by the caller's frame while the route runs.
  using Route = asio::awaitable<Answer> (*)(const std::shared_ptr<AlbumHost>&, http::Request&);
  auto bind = [hosts](Route route) {
    return [hosts, route](const server::AppState& state,
                          http::Request& req) -> asio::awaitable<Answer> {
      // The host is looked up for each request, so routes can be registered before it is ready;
      // until then they answer with an internal error.
      auto host = (*hosts)(state);
      if (!host) co_return std::unexpected(no_host());
      // The route has to be awaited here. Returning its awaitable instead would end this frame and
      // leave the route with a reference to a host pointer that is gone.
      co_return co_await route(host, req);
    };
  };
  router.route("/api/v1/albums", {{"GET", bind(get_albums)}, {"POST", bind(post_album)}});
  router.route("/api/v1/albums/{id}", {{"GET", bind(get_album)}});
  router.route("/api/v1/albums/{id}/photos", {{"GET", bind(get_album_photos)}});
  router.route("/api/v1/albums/{id}/seen", {{"POST", bind(post_album_seen)}});
  router.route("/api/v1/albums/{id}/ops", {{"POST", bind(post_album_op)}});
  router.route("/api/v1/globe", {{"GET", bind(get_globe)}});
  // The rule changes start the job that makes the albums again.
  using StateRoute = asio::awaitable<Answer> (*)(const std::shared_ptr<AlbumHost>&,
                                                 const server::AppState&, http::Request&);
  // Does the same as bind, but also hands the route the server's state.
  auto bind_state = [hosts](StateRoute route) {
    return [hosts, route](const server::AppState& state,
                          http::Request& req) -> asio::awaitable<Answer> {
      auto host = (*hosts)(state);
      if (!host) co_return std::unexpected(no_host());
      co_return co_await route(host, state, req);
    };
  };
  router.route("/api/v1/rules", {{"GET", bind(rule_routes::get_rules)},
                                 {"POST", bind_state(rule_routes::post_rule)}});
  router.route("/api/v1/rules/{id}", {{"PUT", bind_state(rule_routes::put_rule)},
                                      {"DELETE", bind_state(rule_routes::delete_rule)}});
  // A preview is bound without the state, unlike the three rule changes above.
  router.route("/api/v1/rules/{id}/preview", {{"POST", bind(rule_routes::post_rule_preview)}});
  router.route("/api/v1/no-place", {{"GET", bind(places::get_no_place)}});
  router.route("/api/v1/no-place/assign", {{"POST", bind(places::post_no_place_assign)}});
  router.route("/api/v1/on-this-trip", {{"POST", bind(places::post_on_this_trip)}});
}

}  // namespace qor_api::routes_albums
