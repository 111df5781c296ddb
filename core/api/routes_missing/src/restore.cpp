/*
 * A restore has two halves: plan() decides whether it may start and claims the engine's running
 * flag, and run() takes the plan over and does the work. The run asks the other computers batch by
 * batch, reads the missing list again, and tries the plugged-in drives for what is left. What
 * counts as restored comes from that list and not from the numbers the sources report. The flag
 * travels inside the plan, so whoever drops the plan also lets the next restore start.
 */
#include "qor/api/routes_missing/restore.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"

namespace qor_api::routes_missing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLogTarget = "qor_api::missing_restore";

// The reason is a fixed word in the details, so a client can tell refusals apart without matching
// the message.
ApiError refused(std::string_view message, std::string_view reason) {
  return ApiError::conflict(message).with_details({{"reason", reason}});
}

// A bare directory is not enough: the mount point of an absent disk can still exist as an empty
// folder, so the family file must be there too. Errors go to ec and count as missing instead of
// throwing.
bool folder_missing(const Library& library) {
  std::error_code ec;
  const fs::path folder = library.folder();
  return !fs::is_directory(folder, ec) ||
         !fs::is_regular_file(qor_library::qordir::QorPaths(folder).family_json, ec);
}

// The run asks this before each batch, because either state can begin after the plan was accepted.
// The words are the plan's own refusal reasons and end up in "stopped".
std::optional<std::string> stop_reason(const Library& library) {
  if (library.mass_change_paused()) return "guard_paused";
  if (folder_missing(library)) return "folder_missing";
  return std::nullopt;
}

json texts(const std::vector<Hash32>& hashes) {
  json out = json::array();
  for (const auto& h : hashes) out.push_back(h.text());
  return out;
}

// Of `hashes`, those the library lists as missing now, in their order.
std::optional<std::vector<Hash32>> still_missing(const Library& library,
                                                 const std::vector<Hash32>& hashes) {
  // A list that cannot be read gives nullopt, which must stay distinct from an empty vector: that
  // one means every photo is back.
  auto missing = library.missing();
  if (!missing) return std::nullopt;
  std::unordered_set<Hash32> now;
  for (const auto& m : *missing) now.insert(m.hash);
  std::vector<Hash32> out;
  for (const auto& h : hashes)
    if (now.contains(h)) out.push_back(h);
  return out;
}

}  // namespace

// The host's sources and running flag must not be null. Checks that need no claim come first; the
// flag is taken before the folder and the missing list are read, so those reads belong to one
// restore at a time.
std::expected<RestorePlan, ApiError> plan(RestoreHost host, const json& body) {
  if (!host.library || !host.node_running)
    return std::unexpected(ApiError::precondition_failed("no family yet: finish first start"));
  if (!host.sources->is_photo_home())
    return std::unexpected(ApiError::role_not_allowed("only a Photo home manages a backup drive"));
  if (!body.is_object()) return std::unexpected(ApiError::bad_field("body", "not_an_object"));
  // No value means every missing photo, which is what an absent key or a null asks for. An empty
  // array is refused below instead of being read as "all".
  std::optional<std::unordered_set<Hash32>> requested;
  if (auto it = body.find("hashes"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(ApiError::bad_field("hashes", "required"));
    // The size is taken before duplicates merge in the set, so 10,001 copies of one hash are
    // refused although they name a single photo.
    if (it->empty() || it->size() > kMaxRequested)
      return std::unexpected(ApiError::bad_field("hashes", "out_of_range"));
    requested.emplace();
    for (const auto& v : *it) {
      if (!v.is_string())
        return std::unexpected(ApiError::bad_field("hashes", "not_allowed_characters"));
      auto h = Hash32::from_str(v.get<std::string>());
      if (!h) return std::unexpected(ApiError::bad_field("hashes", "not_allowed_characters"));
      requested->insert(*h);
    }
  }
  // exchange sets the flag and returns its old value in one step, so of two plans at once just one
  // sees false. RunningFlag must be made after this test: made before, a refused plan would clear
  // the flag of the restore that is running.
  if (host.running->exchange(true))
    return std::unexpected(refused("a restore is already running", "restore_running"));
  // From here every refusal lets the flag go with it.
  RunningFlag flag(host.running);
  const Library& library = *host.library;
  if (library.mass_change_paused())
    return std::unexpected(
        refused("many files changed at once: answer the question about it first", "guard_paused"));
  if (folder_missing(library))
    return std::unexpected(refused("the photo folder is not there", "folder_missing"));
  auto missing = library.missing();
  if (!missing) return std::unexpected(ApiError::from(missing.error()));
  std::vector<Hash32> hashes;
  // Requested hashes that are not missing are dropped silently. The refusal below comes only when
  // none is left.
  for (const auto& m : *missing)
    if (!requested || requested->contains(m.hash)) hashes.push_back(m.hash);
  if (hashes.empty()) return std::unexpected(refused("no photo is missing", "nothing_missing"));
  // This looks at the recorded drives, not the plugged ones: with one recorded drive in a drawer
  // the restore still starts, and the run reports that drive as unreached.
  if (host.sources->usb_source_counts().first == 0 && !host.sources->has_fetch_sources())
    return std::unexpected(
        ApiError::conflict("no other computer or backup drive holds a copy")
            .with_details({{"count", hashes.size()}, {"reason", "no_other_copy"}}));
  return RestorePlan{std::move(hashes), library, host.sources, host.events, std::move(flag)};
}

asio::awaitable<json> run(RestorePlan plan, std::shared_ptr<jobs::JobStore> jobs,
                          std::string job_id) {
  const std::uint64_t requested = plan.hashes.size();
  std::uint64_t fetched = 0, answered = 0, unreachable = 0;
  std::optional<std::string> stopped;
  // A copy may still exist somewhere for what these left behind.
  bool pull_failed = false, recheck_failed = false;

  // 1,200 hashes give batches starting at 0, 500 and 1,000, the last one with 200.
  for (std::size_t at = 0; at < plan.hashes.size(); at += kBatch) {
    // The folder checks touch the disk: on the blocking pool, not the worker.
    auto check = [library = plan.library] { return stop_reason(library); };
    auto stop = co_await qor_async::run_blocking(std::move(check));
    if (!stop) {
      // Not known whether the run may go on: it stops, and what is still
      // missing counts as not reached.
      pull_failed = true;
      qor_applog::warn(kLogTarget, "the restore could not check its folder; it stops",
                       {qor_applog::text("error", stop.error().message())});
      break;
    }
    stopped = *stop;
    // Leaving the loop does not end the run: what earlier batches brought back is still counted
    // below.
    if (stopped) break;
    const auto end = std::min(plan.hashes.size(), at + kBatch);
    std::vector<Hash32> batch(plan.hashes.begin() + static_cast<std::ptrdiff_t>(at),
                              plan.hashes.begin() + static_cast<std::ptrdiff_t>(end));
    AskReport report = co_await plan.sources->ask_sources(std::move(batch));
    fetched += report.fetched;
    // These count computers, not photos, so the largest batch figure is kept. Two computers
    // answering three batches are 2, where a sum would say 6.
    answered = std::max(answered, report.answered);
    unreachable = std::max(unreachable, report.unreachable);
    if (report.error) {
      pull_failed = true;
      qor_applog::warn(kLogTarget, "a source of copies failed part-way",
                       {qor_applog::text("error", *report.error)});
    }
  }

  std::vector<Hash32> left = plan.hashes;
  // Always filters the full plan, not the shrunken list, so left stays a subset of plan.hashes and
  // requested - left.size() cannot wrap below zero.
  auto recheck = [&]() -> asio::awaitable<void> {
    auto read = [library = plan.library, hashes = plan.hashes] {
      return still_missing(library, hashes);
    };
    auto now = co_await qor_async::run_blocking(std::move(read));
    if (now && *now) {
      left = std::move(**now);
    } else {
      // The last known list stands: reading nothing would report all back.
      recheck_failed = true;
      qor_applog::warn(kLogTarget, "the missing photos could not be read again",
                       {qor_applog::num("kept", left.size())});
    }
    if (jobs) jobs->progress(job_id, requested - left.size(), requested);
  };
  co_await recheck();

  // Counting drives lists the mounted volumes, which may stall on a slow disk.
  auto count = [sources = plan.sources] { return sources->usb_source_counts(); };
  auto counted = co_await qor_async::run_blocking(std::move(count));
  std::uint64_t copied = 0;
  // Drives we could not even count may hold copies, so the photos left are unreached.
  bool drive_failed = !counted.has_value();
  // If the drives could not be counted both numbers are zero. That skips the fetch below, and
  // drive_failed keeps the outcome from looking complete.
  const auto [recorded, plugged] = counted ? *counted : std::pair<std::uint64_t, std::uint64_t>{};
  if (!stopped && !left.empty() && plugged > 0) {
    auto fetch = [sources = plan.sources, wanted = std::set<Hash32>(left.begin(), left.end())] {
      return sources->usb_fetch_back_for(wanted);
    };
    auto got = co_await qor_async::run_blocking(std::move(fetch));
    if (got) {
      copied = got->copied;
      drive_failed = got->failed;
    } else {
      drive_failed = true;
    }
    // Done after a failed fetch too, since some files may have been copied before it failed.
    co_await recheck();
  }

  if (plan.events)
    plan.events->publish(
        "missing.changed",
        static_cast<std::int64_t>(std::min<std::uint64_t>(
            plan.library.clock()->wall_ms(), std::numeric_limits<std::int64_t>::max())),
        {{"fetched_back", fetched + copied}, {"remaining", left.size()}, {"restore", true}});
  // Released before the result is returned, so once the job shows as finished a new restore is no
  // longer refused because of this one.
  plan.flag.release();

  // Three recorded drives with one plugged in add 2. The comparison keeps the unsigned subtraction
  // from wrapping.
  const std::uint64_t unreached = unreachable + (recorded > plugged ? recorded - plugged : 0);
  // "Not held" claims that nobody has the photo, which holds only if every source was asked
  // without trouble. One unreachable computer is enough to put all the photos left under
  // not_reached.
  const bool reached_all =
      unreached == 0 && !stopped && !drive_failed && !pull_failed && !recheck_failed;
  co_return json{{"not_held", reached_all ? texts(left) : json::array()},
                 {"not_reached", reached_all ? json::array() : texts(left)},
                 {"requested", requested},
                 {"restored", requested - left.size()},
                 {"sources", {{"answered", answered + plugged}, {"unreached", unreached}}},
                 {"still_missing", texts(left)},
                 {"stopped", stopped ? json(*stopped) : json(nullptr)}};
}

}  // namespace qor_api::routes_missing
