#include "qor/roles/viewer/viewer_round.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "qor/applog/event.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"

namespace qor_roles::viewer {

namespace {

using Out = std::expected<bool, PullError>;

// Every report of a pass: copied into the live state, published, and new
// catalogue entries told to the engine while it exists. The hold keeps the
// computer awake while reports show data moving.
qor_transfer::replica::Progress progress_to(
    const ViewerEnv& env, const std::optional<qor_transfer::sleep_guard::PullHold>& hold) {
  std::function<void(const PullReport&)> observer = [env](const PullReport& report) {
    env.live.set([&](Live& live) { live.round_report = report; });
    publish(env);
    if (report.catalogue_added == 0) return;
    if (auto engine = engine_of(env)) engine->photos_arrived();
  };
  if (hold) observer = hold->progress<PullReport>(std::move(observer));
  return std::make_shared<const std::function<void(const PullReport&)>>(std::move(observer));
}

bool another_pass(const PullReport& report, std::uint64_t passes) {
  // A pass that reached its limit may have left previews missing; one that
  // stored none would only ask the same again.
  return report.small_previews_asked >= kPreviewLimit && !report.disk_full &&
         passes < kMostPasses && report.small_previews > 0;
}

// The final change of a round that reached its end.
void settle(Live& live, bool complete, std::int64_t now_ms) {
  ++live.passes;
  if (complete) {
    live.state = kUpToDate;
    live.reason.reset();
    live.last_complete_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
  } else if (live.state != kDiskFull && live.state != kPausedByGuard) {
    live.state = kWaiting;
    live.reason = "not_complete";
  }
}

}  // namespace

bool ask_for_previews(std::uint64_t lacking, std::optional<std::uint64_t> previews_asked_ms,
                      std::int64_t start_ms) {
  if (lacking == 0) return false;
  if (!previews_asked_ms) return true;
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto asked = static_cast<std::int64_t>(std::min(*previews_asked_ms, most));
  // A clock set back asks again rather than waiting out the gap.
  return start_ms < asked || start_ms - asked >= kPreviewsAskedEveryMs;
}

asio::awaitable<Out> viewer_round(ViewerEnv env, ViewerRound& round, DeviceId home,
                                  std::string name) {
  // 1. and 2.
  auto syncing = round.sync_record_with(home);
  if (auto synced = co_await std::move(syncing); !synced) {
    co_return Out(std::unexpect, std::move(synced.error()));
  }
  if (round.role_of(home) != Role::photo_home) co_return Out(true);

  // 3. A failed check costs nothing: the photos stay carried until a
  // later round asks again.
  auto freeing = round.free_carried(home);
  if (auto freed = co_await std::move(freeing); !freed) {
    qor_applog::info(kViewerTarget, kCarryNotChecked,
                     {qor_applog::text("home", home.short_text()),
                      qor_applog::text("error", freed.error().message())});
  } else if (*freed > 0) {
    publish(env);
  }

  // 4. and 5.
  env.live.set([&](Live& live) {
    live.state = kSyncing;
    live.reason.reset();
    live.from = std::make_pair(home, name);
  });
  publish(env);
  std::uint64_t added = 0;
  std::uint64_t passes = 0;
  const std::int64_t start_ms = now_i64(*env.clock);

  // 6.
  auto counting = round.lacking_previews();
  const std::uint64_t lacking = co_await std::move(counting);
  bool ask = ask_for_previews(lacking, env.live.live().previews_asked_ms, start_ms);

  // 7. Each pass on a session and a hold of its own.
  PullReport last;
  for (;;) {
    auto dialling = round.dial(home);
    auto pull = co_await std::move(dialling);
    if (!pull) co_return Out(std::unexpect, std::move(pull.error()));
    std::optional<qor_transfer::sleep_guard::PullHold> hold;
    if (env.sleep) hold.emplace(qor_transfer::sleep_guard::SleepGuard::pull_hold(env.sleep));
    auto pulling = (*pull)->run(progress_to(env, hold), ask);
    auto pulled = co_await std::move(pulling);
    pull->reset();
    if (!pulled) co_return Out(std::unexpect, std::move(pulled.error()));
    last = *pulled;
    const bool asked = std::exchange(ask, false);
    env.live.set([&](Live& live) {
      if (asked)
        live.previews_asked_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(start_ms, 0));
      live.round_report = last;
    });
    added += last.catalogue_added;
    ++passes;
    if (!another_pass(last, passes)) break;
  }

  // 8.
  if (added > 0) {
    if (auto engine = engine_of(env)) engine->photos_arrived();
  }

  // 9. Nothing more can be stored: the rest waits for space.
  if (last.disk_full) {
    env.live.set([](Live& live) {
      live.state = kDiskFull;
      live.reason = std::string(kDiskFull);
    });
    auto pushing = round.sync_record_with(home);
    co_await std::move(pushing);
    co_return Out(false);
  }

  // 10. and 11.
  bool complete = last.complete;
  if (auto engine = engine_of(env)) {
    auto keeping = round.kept_albums(home, std::move(engine));
    auto kept = co_await std::move(keeping);
    if (!kept) co_return Out(std::unexpect, std::move(kept.error()));
    complete = complete && *kept;
  }

  // 12. One at a time, each under its fetch lock, so that the media
  // route's fetch of the same original waits for this one.
  auto selecting = round.kept_to_fetch();
  const auto wanted = co_await std::move(selecting);
  bool all_fetched = true;
  for (const auto& hash : wanted) {
    auto fetching = round.fetch_original(hash);
    if (auto fetched = co_await std::move(fetching); !fetched) {
      all_fetched = false;
      qor_applog::info(kViewerTarget, kKeptNotFetched,
                       {qor_applog::text("error", fetched.error().debug())});
    }
  }
  complete = complete && all_fetched;

  // 13. A failed cut is tried again at the next round.
  auto cutting = round.cut_cache();
  if (const auto cut = co_await std::move(cutting); cut && cut->files > 0) {
    qor_applog::info(kViewerTarget, kCacheCut,
                     {qor_applog::num("files", cut->files), qor_applog::num("bytes", cut->bytes)});
  }

  // 14. Only a push of what this round wrote; its failure changes nothing.
  auto pushing = round.sync_record_with(home);
  co_await std::move(pushing);

  // 15. and 16. The role loop publishes.
  const std::int64_t end_ms = now_i64(*env.clock);
  env.live.set([&](Live& live) { settle(live, complete, end_ms); });
  co_return Out(complete);
}

}  // namespace qor_roles::viewer
