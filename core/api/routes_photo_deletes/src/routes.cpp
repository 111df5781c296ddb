/*
 * Answers, for a list of photo hashes, what a delete would take, and carries that delete out as a
 * background job. Both handlers read the JSON body, take the library from the engine state and
 * parse the hashes first, then hand library work to run_blocking so that it stays off the
 * coroutine's executor. The lookup returns one page of items with totals over the whole list, or
 * passes on to the extra-copies lookup when the body asks for that mode. The delete asks for
 * consent with a conflict answer when there is no trash, then starts a job, answers 202 and lets a
 * detached coroutine write the outcome to the job store.
 */
#include "qor/api/routes_photo_deletes/routes.hpp"

#include <algorithm>
#include <map>

#include "json_parts.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/library/core/delete_plan.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_photo_deletes {
namespace {

using errors::ApiError;
using nlohmann::json;
using qor_library::core::Library;
using qor_record::ids::Hash32;

constexpr std::uint64_t kMaxPage = 500;

using parts::literal_true;
using parts::no_state;
using parts::not_a_photo;
using parts::paths_json;
using parts::texts;

// A missing, negative, fractional or text value gives nullopt, so the caller's default applies
// instead of an error.
std::optional<std::uint64_t> whole_number(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; this branch takes those that JSON built
  // in code from a signed int holds.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

json delete_here_item(const qor_library::core::DeletePlanItem& plan) {
  qor_library::core::PhotoItem item{plan.row, plan.previews, !plan.nothing_to_delete};
  json j = routes_photos::photo_item_json(item, false);
  j["changed"] = paths_json(plan.changed);
  j["file_missing"] = plan.nothing_to_delete;
  j["file_name"] = plan.row.original_name;
  j["stays"] = paths_json(plan.keep);
  j["will_delete"] = paths_json(plan.remove);
  return j;
}

}  // namespace

PageBounds lookup_page(const json& body, std::uint64_t min_limit) {
  PageBounds page;
  page.offset = whole_number(body, "offset").value_or(0);
  // A limit is clamped, not refused: 1000 becomes 500 and 0 becomes min_limit. std::clamp needs
  // min_limit to be at most kMaxPage.
  page.limit = std::clamp(whole_number(body, "limit").value_or(100), min_limit, kMaxPage);
  return page;
}

asio::awaitable<Answer> post_photos_lookup(const AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!state.engine) co_return std::unexpected(no_state());
  auto library = state.engine->library();
  if (!library) co_return std::unexpected(library.error());
  auto hashes = server::hashes_of(*body);
  if (!hashes) co_return std::unexpected(hashes.error());
  // The match is exact, so any other mode gets the plain lookup. The contains test comes first
  // because operator[] on a mutable JSON object would insert a missing key.
  if (body->is_object() && body->contains("mode") && (*body)["mode"] == "extra_copies")
    co_return co_await lookup_extra_copies(std::move(*library), std::move(*hashes), *body);

  const PageBounds bounds = lookup_page(*body, 1);
  // Both ends are clipped to the list: with 3 hashes, offset 9 gives from = to = 3, an empty page
  // and not an error.
  const std::size_t from = std::min<std::size_t>(bounds.offset, hashes->size());
  const std::size_t to = std::min<std::size_t>(hashes->size(), from + bounds.limit);
  auto all = std::make_shared<const std::vector<Hash32>>(std::move(*hashes));
  using Read = std::pair<std::vector<qor_library::core::DeletePlanItem>, std::uint64_t>;
  auto read = [lib = std::move(*library), all, from, to]() -> qor_library::core::Result<Read> {
    // Plans are made for the page alone, while the bytes below cover the whole list, so the total
    // stays the same from page to page.
    auto plans = lib.delete_plans(std::span(*all).subspan(from, to - from));
    if (!plans) return std::unexpected(plans.error());
    auto bytes = lib.photos_bytes(*all);
    if (!bytes) return std::unexpected(bytes.error());
    return Read{std::move(*plans), *bytes};
  };
  auto r = co_await qor_async::run_blocking(std::move(read));
  // The outer result is the blocking call's own failure, the inner one the library's.
  if (!r) co_return std::unexpected(ApiError::internal(r.error().message()));
  if (!*r) co_return std::unexpected(ApiError::from(r->error()));
  // The pointers lead into r, which must stay alive and unmoved until the items are built.
  std::map<Hash32, const qor_library::core::DeletePlanItem*> by_hash;
  for (const auto& p : (*r)->first) by_hash.emplace(p.row.hash, &p);
  json items = json::array();
  // Walking the requested positions, not the plans, keeps the caller's order and repeats.
  for (std::size_t i = from; i < to; ++i) {
    const auto it = by_hash.find((*all)[i]);
    items.push_back(it == by_hash.end() ? not_a_photo((*all)[i]) : delete_here_item(*it->second));
  }
  co_return http::json(parts::dump(
      json{{"items", std::move(items)}, {"total", all->size()}, {"total_bytes", (*r)->second}}));
}

namespace {

// Everything is taken by value because the coroutine is detached and goes on after the handler has
// returned.
asio::awaitable<void> delete_job(Library library, std::shared_ptr<const std::vector<Hash32>> hashes,
                                 bool for_good, std::shared_ptr<jobs::JobStore> store,
                                 std::string id) {
  auto keep_going = parts::until_cancelled(store, id);
  auto work = [library, hashes, for_good, keep_going] {
    return library.delete_here(*hashes, for_good, library.safe_fs(), keep_going);
  };
  auto r = co_await qor_async::run_blocking(std::move(work));
  // The 202 has already been sent, so a failure can be told only through the job store.
  if (!r) {
    store->fail(id, {{"code", "internal"}, {"message", r.error().message()}});
  } else if (!*r) {
    store->fail(id, {{"code", "internal"}, {"message", r->error().message()}});
  } else {
    const auto& report = **r;
    store->finish(id, {{"deleted", texts(report.deleted)},
                       {"gone_from_library", report.already_gone},
                       {"needs_confirm", texts(report.needs_confirm)},
                       {"skipped_changed", texts(report.skipped_changed)},
                       {"to_recycle_bin", report.to_recycle_bin}});
  }
}

}  // namespace

asio::awaitable<Answer> post_delete_here(const AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!state.engine || !state.jobs) co_return std::unexpected(no_state());
  auto library = state.engine->library();
  if (!library) co_return std::unexpected(library.error());
  const bool no_trash_ok = literal_true(*body, "no_trash_ok");
  auto parsed = server::hashes_of(*body);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto hashes = std::make_shared<const std::vector<Hash32>>(std::move(*parsed));
  if (!library->has_recycle_bin() && !no_trash_ok) {
    auto plan = [lib = *library, hashes] { return lib.delete_plans(*hashes); };
    auto plans = co_await qor_async::run_blocking(std::move(plan));
    if (!plans) co_return std::unexpected(ApiError::internal(plans.error().message()));
    if (!*plans) co_return std::unexpected(ApiError::from(plans->error()));
    // Counts photos that would lose a file; those with nothing to remove need no consent.
    const auto count = std::count_if((*plans)->begin(), (*plans)->end(),
                                     [](const auto& p) { return !p.remove.empty(); });
    if (count > 0)
      co_return std::unexpected(ApiError::conflict("this drive has no Recycle Bin or Trash")
                                    .with_details({{"count", count}, {"reason", "no_trash"}}));
  }
  auto job = state.jobs->start("delete_here", hashes->size());
  auto ex = co_await asio::this_coro::executor;
  // The consent flag becomes the job's for_good argument.
  qor_async::spawn(ex, delete_job(std::move(*library), hashes, no_trash_ok, state.jobs, job.id))
      .detach();
  co_return http::json(json{{"job", job.to_json()}}.dump(), 202);
}

void add_routes(server::Router& router) {
  router.route("/api/v1/photos/lookup", {{"POST", post_photos_lookup}}, server::kBulkBodyLimit);
  router.route("/api/v1/photos/delete-here", {{"POST", post_delete_here}}, server::kBulkBodyLimit);
  router.route("/api/v1/photos/delete-extra-copies", {{"POST", post_delete_extra_copies}},
               server::kBulkBodyLimit);
}

}  // namespace qor_api::routes_photo_deletes
