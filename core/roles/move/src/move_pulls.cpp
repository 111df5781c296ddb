/*
 * Drives the pulls in rounds: run_pulls_with fixes the first wake-up time, then pull_rounds loops,
 * taking fresh handles from `upgrade`, running pull_once for other homes not yet "done", and
 * sleeping. The entries in `env.moves` carry the state from one round to the next. pull_once hands
 * a failure back as a PullError, and pull_rounds turns it into the state "waiting", which also
 * shortens the next sleep.
 */
#include "qor/roles/move/move_pulls.hpp"

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"

namespace qor_roles::move {

namespace {

// The returned callback owns copies of `env` and `home`, so it does not depend on the caller's
// references to them.
qor_transfer::replica::Progress progress_to(const PullsEnv& env,
                                            const qor_transfer::sleep_guard::PullHold& hold,
                                            const DeviceId& home) {
  // The report is copied under the moves' lock, and published after it is
  // let go; reports are not thinned.
  std::function<void(const PullReport&)> observer = [env, home](const PullReport& report) {
    env.moves.set_pull(home, [&](PullLive& live) { live.report = report; });
    publish_copy(env, home);
  };
  return std::make_shared<const std::function<void(const PullReport&)>>(
      hold.progress<PullReport>(std::move(observer)));
}

// Finds passes that ended without an error but incomplete; pull_once reports those as success.
bool any_waiting(const Moves& moves) {
  for (const auto& [id, pull] : moves.pulls()) {
    if (pull.state == "waiting") return true;
  }
  return false;
}

}  // namespace

void publish_copy(const PullsEnv& env, const DeviceId& home) {
  if (env.bus) env.bus->publish(kCopyChanged, now_i64(*env.clock), {{"from_id", home.text()}});
}

asio::awaitable<std::expected<void, PullError>> pull_once(const PullsEnv& env, MoveRound& round,
                                                          DeviceId home, std::string name) {
  using Out = std::expected<void, PullError>;
  // 1. and 2.
  auto syncing = round.sync_record_with(home);
  // The entry is left untouched on this return; the caller marks it "waiting".
  if (auto synced = co_await std::move(syncing); !synced) {
    co_return Out(std::unexpect, std::move(synced.error()));
  }
  // role_of gives none for a device that is no current member, and none also differs from
  // photo_home, so a removed home ends here too.
  if (round.role_of(home) != Role::photo_home) {
    env.moves.set_pull(home, [&](PullLive& live) {
      live.name = name;
      live.state = "done";
    });
    co_return Out{};
  }

  // 3. and 4.
  auto dialling = round.dial(home);
  auto pull = co_await std::move(dialling);
  if (!pull) co_return Out(std::unexpect, std::move(pull.error()));
  env.moves.set_pull(home, [&](PullLive& live) {
    live.name = name;
    live.state = "copying";
  });
  publish_copy(env, home);

  // 5. and 6. The hold ends with this frame, on every way out.
  const auto hold = qor_transfer::sleep_guard::SleepGuard::pull_hold(env.sleep_guard);
  auto pulling = (*pull)->run(progress_to(env, hold, home));
  auto pulled = co_await std::move(pulling);
  // The dialled pull is destroyed before the record is exchanged again, and also before a failed
  // pass returns.
  pull->reset();
  if (!pulled) co_return Out(std::unexpect, std::move(pulled.error()));
  const PullReport report = *pulled;

  // 7. Only a push of what arrived; its outcome changes nothing.
  auto again = round.sync_record_with(home);
  co_await std::move(again);

  // 8.
  env.moves.set_pull(home, [&](PullLive& live) {
    live.report = report;
    // An incomplete pass is no error, but "waiting" gets it run again in a later round.
    live.state = report.complete ? "done" : "waiting";
  });
  publish_copy(env, home);
  co_return Out{};
}

namespace {

asio::awaitable<void> pull_rounds(MoveUpgrade upgrade, PullsEnv env, qor_clock::MonoTime first) {
  auto starting = qor_async::sleep_until(env.clock, first);
  co_await std::move(starting);
  for (;;) {
    bool failed = false;
    {
      // 2. and 3.
      auto round = upgrade();
      // Having no handles ends the task for good, not just this round.
      if (!round) co_return;
      if (round->role_of(round->device()) != Role::photo_home) co_return;
      // 4.
      for (const auto& [home, name] : round->other_homes()) {
        const auto pulls = env.moves.pulls();
        if (const auto it = pulls.find(home); it != pulls.end() && it->second.state == "done") {
          continue;
        }
        auto pulling = pull_once(env, *round, home, name);
        auto pulled = co_await std::move(pulling);
        if (pulled) continue;
        // One home's failure does not stop the round; the remaining homes still get their turn.
        failed = true;
        qor_applog::info(kMovingLog, kPullNotRun,
                         {qor_applog::text("home", home.short_text()),
                          qor_applog::text("error", pulled.error().message())});
        env.moves.set_pull(home, [&](PullLive& live) {
          // The name is set here as well, because a failure before the dial may have just created
          // this entry.
          live.name = name;
          live.state = "waiting";
        });
        publish_copy(env, home);
      }
      // 5. and 6.
      round->save_addresses();
    }
    // The round's handles were released at the brace above, so nothing is held during this sleep.
    const auto wait = failed || any_waiting(env.moves) ? kPullsRetryWait : kPullsIdleWait;
    auto waiting = qor_async::sleep_until(env.clock, env.clock->monotonic().saturating_add(wait));
    co_await std::move(waiting);
  }
}

}  // namespace

asio::awaitable<void> run_pulls_with(MoveUpgrade upgrade, PullsEnv env) {
  // The first wait counts from this call, not from when the task first runs.
  const auto first = env.clock->monotonic().saturating_add(kPullsFirstWait);
  // This function is no coroutine itself, which is why `first` is computed at the call.
  return pull_rounds(std::move(upgrade), std::move(env), first);
}

}  // namespace qor_roles::move
