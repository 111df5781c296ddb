// The extra-copy review of a lookup, and the job that deletes extra copies.
#include <map>
#include <memory>

#include "json_parts.hpp"
#include "qor/api/http/body.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_photo_deletes/routes.hpp"
#include "qor/api/routes_photos/photos.hpp"
#include "qor/api/server/helpers.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/library/core/extra_copies.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_api::routes_photo_deletes {
namespace {

using errors::ApiError;
using nlohmann::json;
using qor_library::core::Library;
using qor_record::ids::Hash32;
namespace extra = qor_library::core::extra_copies;

// Null means the photo is not skipped. The switch has no default, so a compiler can warn when a
// new reason lacks a text; the last return covers values outside the enum.
json skip_json(const std::optional<extra::Skip>& skip) {
  if (!skip) return nullptr;
  switch (*skip) {
    case extra::Skip::nothing_to_delete: return "nothing_to_delete";
    case extra::Skip::changed: return "changed";
    case extra::Skip::keep_missing: return "keep_missing";
  }
  return nullptr;
}

// Starts from the common photo JSON and then sets the members of this review, replacing any of the
// same name.
json extra_copy_item(const extra::ExtraCopyItem& plan) {
  qor_library::core::PhotoItem item{plan.photo, plan.previews, true};
  json j = routes_photos::photo_item_json(item, false);
  j["changed"] = parts::paths_json(plan.changed);
  // All copies of a photo have the same size, so a 3,000-byte photo with two copies to delete
  // gives 6,000.
  j["extra_bytes"] = plan.photo.size * plan.will_delete.size();
  j["file_missing"] = false;
  j["file_name"] = plan.photo.original_name;
  j["keep_basis"] =
      plan.keep_basis == extra::KeepBasis::person_folder ? "person_folder" : "first_seen";
  j["skip"] = skip_json(plan.skip);
  j["stays"] = parts::paths_json(plan.stays);
  j["will_delete"] = parts::paths_json(plan.will_delete);
  return j;
}

// Carries the results from the blocking read back to the coroutine. total_bytes means something
// only when summary is set.
struct Review {
  std::vector<extra::ExtraCopyItem> items;
  std::optional<extra::ExtraSummary> summary;
  std::uint64_t total_bytes = 0;
};

json report_json(const extra::ExtraDeleteReport& r) {
  return {{"bytes", r.bytes},
          {"deleted_by_system", r.deleted_by_system},
          {"deleted_files", r.deleted_files},
          {"deleted_for_good", r.deleted_for_good},
          {"no_trash_count", r.no_trash_count},
          {"not_found", parts::texts(r.not_found)},
          {"nothing_to_delete", parts::texts(r.nothing_to_delete)},
          {"photos", r.photos},
          {"skipped_changed", parts::texts(r.skipped_changed)},
          {"skipped_keep", parts::texts(r.skipped_keep)},
          {"skipped_unreadable", parts::texts(r.skipped_unreadable)},
          {"to_recycle_bin", r.to_recycle_bin}};
}

// Runs detached, after the request has been answered. All parameters are therefore values or
// shared pointers; a reference into the request would dangle.
asio::awaitable<void> extra_copies_job(std::shared_ptr<qor_state::EngineState> engine,
                                       Library library,
                                       std::shared_ptr<const std::vector<Hash32>> hashes,
                                       std::shared_ptr<const extra::ExpectKeep> expect_keep,
                                       bool no_trash_ok, std::shared_ptr<jobs::JobStore> store,
                                       std::string id) {
  // The copies gone before a cancel are announced below like any others.
  auto keep_going = parts::until_cancelled(store, id);
  // Called from the blocking work, so it holds its own store pointer, id and total.
  auto progress = [store, id, total = hashes->size()](std::uint64_t handled) {
    store->progress(id, handled, total);
  };
  auto work = [library, hashes, expect_keep, no_trash_ok, keep_going, progress] {
    return library.delete_extra_copies(*hashes, *expect_keep, no_trash_ok, progress, keep_going);
  };
  auto r = co_await qor_async::run_blocking(std::move(work));
  // Two layers can fail: the outer one is the blocking call itself, the inner one the library's
  // delete. Both end the job as failed with the code "internal".
  if (!r) {
    store->fail(id, {{"code", "internal"}, {"message", r.error().message()}});
  } else if (!*r) {
    store->fail(id, {{"code", "internal"}, {"message", r->error().message()}});
  } else {
    const auto& report = **r;
    // Announced before the job is finished, and only when files really went, so a run that deleted
    // nothing causes no change event.
    if (report.deleted_files > 0) engine->announce_photos_changed(0, report.deleted_files);
    store->finish(id, report_json(report));
  }
}

}  // namespace

// A single string counts as a list of one path. In an array, entries that are not strings are
// passed over, so [5, "a.jpg"] keeps just a.jpg and [] gives an entry with no paths, which differs
// from having no entry. Any other value refuses the whole body.
std::expected<extra::ExpectKeep, ApiError> expect_keep_of(const json& body) {
  extra::ExpectKeep out;
  if (!body.is_object()) return out;
  const auto it = body.find("expect_keep");
  if (it == body.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) {
    const auto hash = Hash32::from_str(name);
    if (!hash) return std::unexpected(ApiError::bad_request("bad hash in expect_keep"));
    std::vector<std::filesystem::path> paths;
    if (value.is_string()) {
      paths.emplace_back(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
      for (const auto& e : value)
        if (e.is_string()) paths.emplace_back(e.get_ref<const std::string&>());
    } else {
      return std::unexpected(ApiError::bad_request("expect_keep holds paths"));
    }
    out[*hash] = std::move(paths);
  }
  return out;
}

// body is a reference and is read only before the first co_await; the caller must keep it alive
// until then.
asio::awaitable<Answer> lookup_extra_copies(Library library, std::vector<Hash32> hashes,
                                            const json& body) {
  const bool summary = parts::literal_true(body, "summary");
  // With a summary the limit may be 0, which asks for the totals without any items. Without one,
  // at least one item is asked for.
  const PageBounds bounds = lookup_page(body, summary ? 0 : 1);
  // Both ends are held to the list, so subspan stays in range. For 120 hashes, offset 100 and
  // limit 100 give 100 to 120, and offset 250 gives an empty page. The sum cannot overflow, as
  // from is at most the list size and the limit at most 500.
  const std::size_t from = std::min<std::size_t>(bounds.offset, hashes.size());
  const std::size_t to = std::min<std::size_t>(hashes.size(), from + bounds.limit);
  // Shared between the blocking read and the answer built after it. The bounds had to be taken
  // first, since hashes is moved from here.
  auto all = std::make_shared<const std::vector<Hash32>>(std::move(hashes));
  auto read = [lib = std::move(library), all, from, to,
               summary]() -> qor_library::core::Result<Review> {
    Review out;
    // Plans are made for the page only; the summary and bytes below cover the whole list and are
    // skipped unless asked for.
    auto plans = lib.extra_copy_plans(std::span(*all).subspan(from, to - from));
    if (!plans) return std::unexpected(plans.error());
    out.items = std::move(*plans);
    if (!summary) return out;
    auto whole = lib.extra_copy_summary(*all);
    if (!whole) return std::unexpected(whole.error());
    out.summary = std::move(*whole);
    auto bytes = lib.photos_bytes(*all);
    if (!bytes) return std::unexpected(bytes.error());
    out.total_bytes = *bytes;
    return out;
  };
  auto r = co_await qor_async::run_blocking(std::move(read));
  if (!r) co_return std::unexpected(ApiError::internal(r.error().message()));
  if (!*r) co_return std::unexpected(ApiError::from(r->error()));
  const Review& review = **r;
  // Points into review.items, which lives in r and must not change while the map is used.
  std::map<Hash32, const extra::ExtraCopyItem*> by_hash;
  for (const auto& p : review.items) by_hash.emplace(p.photo.hash, &p);
  json items = json::array();
  // Walks the hashes asked for, not the plans, so the page keeps the caller's order and length. A
  // repeated hash gives a repeated item, and one without a plan is marked as not a photo.
  for (std::size_t i = from; i < to; ++i) {
    const auto it = by_hash.find((*all)[i]);
    items.push_back(it == by_hash.end() ? parts::not_a_photo((*all)[i])
                                        : extra_copy_item(*it->second));
  }
  // The total is the length of the whole list as passed in, not of the page, so a caller can work
  // out further pages.
  json answer{{"items", std::move(items)}, {"total", all->size()}};
  if (review.summary) {
    const auto& s = *review.summary;
    answer["not_a_photo_hashes"] = parts::texts(s.not_a_photo);
    answer["nothing_to_delete"] = s.nothing_to_delete.size();
    answer["nothing_to_delete_hashes"] = parts::texts(s.nothing_to_delete);
    answer["skipped_photos"] = s.skipped_photos;
    answer["total_bytes"] = review.total_bytes;
    answer["total_extra_bytes"] = s.total_extra_bytes;
    answer["total_extra_files"] = s.total_extra_files;
    answer["usable_photos"] = s.usable_photos;
  }
  co_return http::json(parts::dump(answer));
}

// Everything that can be refused is checked before a job exists, so a refused request leaves no
// job behind.
asio::awaitable<Answer> post_delete_extra_copies(const AppState& state, http::Request& req) {
  auto body = co_await http::read_json_object(req);
  if (!body) co_return std::move(body.error());
  if (!state.engine || !state.jobs) co_return std::unexpected(parts::no_state());
  auto library = state.engine->library();
  if (!library) co_return std::unexpected(library.error());
  const bool no_trash_ok = parts::literal_true(*body, "no_trash_ok");
  auto parsed = server::hashes_of(*body);
  if (!parsed) co_return std::unexpected(parsed.error());
  // Repeats are dropped before the job starts, so its total and progress count each photo once.
  auto hashes = std::make_shared<const std::vector<Hash32>>(extra::without_repeats(*parsed));
  auto expected = expect_keep_of(*body);
  if (!expected) co_return std::unexpected(expected.error());
  auto expect_keep = std::make_shared<const extra::ExpectKeep>(std::move(*expected));
  // Without a bin the files would be gone for good, so the caller has to agree with no_trash_ok.
  // The question is raised only if some photo has copies to delete; with a usable count of 0 the
  // job starts as usual.
  if (!library->has_recycle_bin() && !no_trash_ok) {
    auto plan = [lib = *library, hashes] { return lib.extra_copy_summary(*hashes); };
    auto summary = co_await qor_async::run_blocking(std::move(plan));
    if (!summary) co_return std::unexpected(ApiError::internal(summary.error().message()));
    if (!*summary) co_return std::unexpected(ApiError::from(summary->error()));
    const auto usable = (*summary)->usable_photos;
    if (usable > 0)
      co_return std::unexpected(ApiError::conflict("this drive has no Recycle Bin or Trash")
                                    .with_details({{"count", usable}, {"reason", "no_trash"}}));
  }
  auto job = state.jobs->start("delete_extra_copies", hashes->size());
  auto ex = co_await asio::this_coro::executor;
  // The job gets its own hold on everything it needs, since this handler returns at once. library
  // is moved from here and must not be used below.
  qor_async::spawn(ex, extra_copies_job(state.engine, std::move(*library), hashes, expect_keep,
                                        no_trash_ok, state.jobs, job.id))
      .detach();
  // Answers 202 with the job as it was when started; the outcome is written to the job store
  // later.
  co_return http::json(json{{"job", job.to_json()}}.dump(), 202);
}

}  // namespace qor_api::routes_photo_deletes
