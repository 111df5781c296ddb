#include "qor/roles/mirror/mirror_loop.hpp"

#include <random>

#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

namespace qor_roles::mirror {

namespace {

constexpr std::string_view kLoopTarget = "qor_api::computer_mirror";

// `Live` after a pull that ended with `report`; `from` keeps the home of
// the copying step.
void settle(Live& live, const PullReport& report) {
  live.report = report;
  ++live.passes;
  if (report.complete) {
    live.state = "up_to_date";
    live.reason.reset();
    live.last_complete_ms = report.listing_ms;
  } else if (report.relayed) {
    live.state = "needs_direct";
    live.reason = "direct_only";
  } else if (report.mass_change) {
    live.state = "paused_by_guard";
    live.reason = "mass_change";
  } else {
    live.state = "waiting";
    live.reason = "not_complete";
  }
}

// The status entry of a complete pass. A refusal (a skewed clock among the
// members, for one) costs only the entry: the next complete pass writes a
// new one.
void write_status(MirrorRound& round, const PullReport& report) {
  qor_record::body::ComputerMirrorStatus status;
  status.device = round.device();
  status.complete_ms = report.listing_ms;
  if (const auto totals = round.photo_totals()) {
    status.files = totals->first;
    status.bytes = totals->second;
  }
  status.skipped = 0;
  if (auto appended = round.append_status(status); !appended) {
    qor_applog::warn(kLoopTarget, kStatusNotWritten, {qor_applog::text("error", appended.error())});
  }
}

qor_transfer::replica::Progress progress_to(const MirrorEnv& env,
                                            const qor_transfer::sleep_guard::PullHold& hold) {
  // The report is copied under the live lock, and published after it is let go.
  std::function<void(const PullReport&)> observer = [env](const PullReport& report) {
    env.mirrors.set([&](Live& live) { live.report = report; });
    publish(env);
  };
  return std::make_shared<const std::function<void(const PullReport&)>>(
      hold.progress<PullReport>(std::move(observer)));
}

}  // namespace

WakeCoin random_coin() {
  auto gen = std::make_shared<std::mt19937>(std::random_device{}());
  return [gen] { return ((*gen)() & 1U) != 0; };
}

asio::awaitable<Woken> wait_next(MirrorEnv env, std::chrono::nanoseconds delay, WakeCoin coin) {
  auto wake = env.mirrors.wake();
  const auto deadline = env.clock->monotonic().saturating_add(delay);
  Woken first = Woken::timer;
  if (env.clock->monotonic() < deadline) {
    auto racing = qor_async::select(qor_async::sleep_until(env.clock, deadline), wake.notified());
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) first = Woken::wake;
  }
  // Whichever is taken, the round that follows serves both: the loser is
  // only dropped, a stored wake-up with it.
  const bool both = first == Woken::timer ? wake.try_take() : env.clock->monotonic() >= deadline;
  if (!both) co_return first;
  co_return coin() ? Woken::wake : Woken::timer;
}

asio::awaitable<std::expected<bool, PullError>> mirror_pass(MirrorEnv env, MirrorRound& round,
                                                            DeviceId home, std::string name) {
  using Out = std::expected<bool, PullError>;
  // 1. and 2.
  auto syncing = round.sync_record_with(home);
  if (auto synced = co_await std::move(syncing); !synced) {
    co_return Out(std::unexpect, std::move(synced.error()));
  }
  if (round.role_of(home) != Role::photo_home) co_return Out(true);

  // 3. and 4.
  const bool first_copy = !round.own_status().has_value();
  auto dialling = round.dial(home);
  auto pull = co_await std::move(dialling);
  if (!pull) co_return Out(std::unexpect, std::move(pull.error()));

  // 5. Until the first report `report` still holds the last pass's.
  env.mirrors.set([&](Live& live) {
    live.state = "copying";
    live.reason.reset();
    live.from = std::make_pair(home, name);
  });
  publish(env);

  // 6. to 8. The hold ends with this frame, on every way out.
  const auto hold = qor_transfer::sleep_guard::SleepGuard::pull_hold(env.sleep);
  auto pulling = (*pull)->run(first_copy, progress_to(env, hold));
  auto pulled = co_await std::move(pulling);
  pull->reset();
  if (!pulled) co_return Out(std::unexpect, std::move(pulled.error()));
  const PullReport report = *pulled;

  // 9.
  if (report.complete) write_status(round, report);

  // 10. Only a push of what this pass wrote; its failure changes nothing.
  auto again = round.sync_record_with(home);
  co_await std::move(again);

  // 11. and 12.
  env.mirrors.set([&](Live& live) { settle(live, report); });
  co_return Out(report.complete);
}

namespace {

asio::awaitable<void> mirror_rounds(MirrorUpgrade upgrade, MirrorEnv env, WakeCoin coin,
                                    qor_clock::MonoTime first) {
  // Not cut short: a wake-up given meanwhile stays stored for the wait
  // after the first round.
  auto starting = qor_async::sleep_until(env.clock, first);
  co_await std::move(starting);
  Woken woken = Woken::timer;
  for (;;) {
    bool work_left = false;
    {
      // 1. to 3.
      auto round = upgrade();
      if (!round) {
        // The loop of the node that replaced this one waits on the same
        // signal: a copy-now this loop took is its to serve.
        if (woken == Woken::wake) env.mirrors.wake().notify_one();
        co_return;
      }
      if (round->role_of(round->device()) != Role::mirror) co_return;
      const auto homes = round->photo_homes();
      // 4.
      for (const auto& [home, name] : homes) {
        auto passing = mirror_pass(env, *round, home, name);
        auto passed = co_await std::move(passing);
        if (!passed) {
          work_left = true;
          const std::string error = passed.error().message();
          qor_applog::info(
              kLoopTarget, kPassNotRun,
              {qor_applog::text("home", home.short_text()), qor_applog::text("error", error)});
          env.mirrors.set([&](Live& live) {
            live.state = "waiting";
            live.reason = error;
            live.from = std::make_pair(home, name);
          });
        } else if (!*passed) {
          work_left = true;
        }
        publish(env);
      }
      // 5. and 6.
      round->save_addresses();
    }
    // 7.
    auto waiting = wait_next(env, work_left ? kMirrorWorkLeftWait : kMirrorIdleWait, coin);
    woken = co_await std::move(waiting);
  }
}

}  // namespace

asio::awaitable<void> run_mirror_with(MirrorUpgrade upgrade, MirrorEnv env, WakeCoin coin) {
  // The first wait counts from this call, not from when the task first runs.
  const auto first = env.clock->monotonic().saturating_add(kMirrorFirstWait);
  return mirror_rounds(std::move(upgrade), std::move(env), std::move(coin), first);
}

}  // namespace qor_roles::mirror
