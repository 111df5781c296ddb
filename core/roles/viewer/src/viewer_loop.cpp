#include "qor/roles/viewer/viewer_loop.hpp"

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"

namespace qor_roles::viewer {

namespace {

// A full pass: the catalogue round with every home, then the address
// book. True when some round failed or did not complete.
asio::awaitable<bool> full_pass(ViewerEnv env, ViewerRound& round,
                                std::vector<std::pair<DeviceId, std::string>> homes) {
  bool trouble = false;
  for (const auto& [home, name] : homes) {
    auto running = viewer_round(env, round, home, name);
    auto ran = co_await std::move(running);
    if (!ran) {
      // Only this home is left out; the next pass asks it again.
      trouble = true;
      const std::string error = ran.error().message();
      qor_applog::info(
          kViewerTarget, kRoundNotRun,
          {qor_applog::text("home", home.short_text()), qor_applog::text("error", error)});
      env.live.set([&](Live& live) {
        live.state = kWaiting;
        live.reason = error;
        live.from = std::make_pair(home, name);
      });
    } else if (!*ran) {
      trouble = true;
    }
    publish(env);
  }
  round.save_addresses();
  co_return trouble;
}

// A record-only pass: what was written here reaches every home; a home
// that cannot be reached hears it at the next pass.
asio::awaitable<void> record_pass(ViewerRound& round,
                                  std::vector<std::pair<DeviceId, std::string>> homes) {
  for (const auto& entry : homes) {
    auto syncing = round.sync_record_with(entry.first);
    co_await std::move(syncing);
  }
}

asio::awaitable<void> viewer_passes(ViewerUpgrade upgrade, ViewerSubscribe subscribe, ViewerEnv env,
                                    WakePick pick, qor_clock::MonoTime first) {
  // Not cut short: a wake-up given meanwhile stays stored for the wait
  // after the first pass.
  auto starting = qor_async::sleep_until(env.clock, first);
  co_await std::move(starting);
  auto news = subscribe();
  if (!news) co_return;
  OwnEntries own{std::move(*news)};
  bool full = true;
  for (;;) {
    bool trouble = false;
    {
      auto round = upgrade();
      if (!round) co_return;
      if (round->role_of(round->device()) != Role::viewer) co_return;
      auto homes = round->photo_homes();
      if (full) {
        auto passing = full_pass(env, *round, std::move(homes));
        trouble = co_await std::move(passing);
      } else {
        auto passing = record_pass(*round, std::move(homes));
        co_await std::move(passing);
      }
    }
    auto waiting = wait_next(env, own, env.live.wait_after(trouble), pick);
    full = co_await std::move(waiting) != ViewerWoken::own_entries;
  }
}

}  // namespace

asio::awaitable<void> run_viewer_with(ViewerUpgrade upgrade, ViewerSubscribe subscribe,
                                      ViewerEnv env, WakePick pick) {
  // The first wait counts from this call, not from when the task first runs.
  const auto first = env.clock->monotonic().saturating_add(kViewerFirstWait);
  return viewer_passes(std::move(upgrade), std::move(subscribe), std::move(env), std::move(pick),
                       first);
}

}  // namespace qor_roles::viewer
