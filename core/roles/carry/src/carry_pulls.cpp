/*
 * Runs the carry pulls as a loop of a round and a wait. A round takes fresh handles, pulls in turn
 * from the Viewers marked due or left to retry, and lets the handles go. The wait then ends by
 * timer, take-now or a peer's session, and what ended it decides who is due next. Pending carries
 * that choice from one round to the next and is touched by this one task alone, so it needs no
 * lock.
 */
#include "qor/roles/carry/carry_pulls.hpp"

#include <map>
#include <variant>

#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/roles/carry/free_carried.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"

namespace qor_roles::carry {

namespace {

using qor_clock::MonoTime;
using qor_transfer::sleep_guard::PullHold;
using qor_transfer::sleep_guard::SleepGuard;

// The Viewer answered with an error code: asking again at once would only
// be refused again.
bool refused(const PullError& error) {
  return std::holds_alternative<PullError::Refused>(error.value);
}

qor_transfer::replica::Progress progress_to(const CarryEnv& env, const PullHold& hold,
                                            const DeviceId& viewer) {
  // Captured by value: the observer keeps its own handle to the shared entries and its own id, and
  // does not depend on the caller's references.
  std::function<void(const PullReport&)> observer = [carriers = env.carriers,
                                                     viewer](const PullReport& report) {
    carriers.set(viewer, [&](PullLive& live) { live.report = report; });
  };
  return std::make_shared<const std::function<void(const PullReport&)>>(
      hold.progress<PullReport>(std::move(observer)));
}

}  // namespace

asio::awaitable<void> pull_viewer(const CarryEnv& env, CarryRound& round, DeviceId viewer,
                                  std::string name, std::set<DeviceId>& retry) {
  // The report of the previous pull stays visible until the first progress report replaces it;
  // only the error is cleared at once.
  env.carriers.set(viewer, [&](PullLive& live) {
    live.name = name;
    live.state = "copying";
    live.error.reset();
  });
  // Published after the entry is changed, so a page that reads on this event finds "copying".
  publish(env, "copying");

  std::expected<PullReport, PullError> pulled = PullReport{};
  auto dialling = round.dial(viewer);
  auto pull = co_await std::move(dialling);
  if (!pull) {
    pulled = std::unexpected(std::move(pull.error()));
  } else {
    // The hold ends with the pull.
    const auto hold = SleepGuard::pull_hold(env.sleep_guard);
    auto pulling = (*pull)->run(progress_to(env, hold, viewer));
    pulled = co_await std::move(pulling);
    // Destroys the pull, and with it what it still owns, before the outcome is recorded.
    pull->reset();
  }

  if (!pulled) {
    const std::string error = pulled.error().message();
    qor_applog::info(
        kCarryLog, kNotTaken,
        {qor_applog::text("viewer", viewer.short_text()), qor_applog::text("error", error)});
    env.carriers.set(viewer, [&](PullLive& live) {
      live.name = name;
      live.state = "waiting";
      live.error = error;
    });
    // A refused Viewer is left out of the retries and waits until something makes it due again.
    if (!refused(pulled.error())) retry.insert(viewer);
    co_return;
  }

  const PullReport report = *pulled;
  env.carriers.set(viewer, [&](PullLive& live) {
    live.report = report;
    live.state = "done";
  });
  // Runs for an incomplete pull too, as long as something was copied. The callback may be empty,
  // and calling an empty std::function throws.
  if (report.copied > 0 && env.arrived) env.arrived();
  publish(env, "done");
  qor_applog::info(
      kCarryLog, kTaken,
      {qor_applog::text("viewer", viewer.short_text()), qor_applog::num("copied", report.copied),
       qor_applog::num("already_there", report.already_here),
       qor_applog::num("failed", report.failed), qor_applog::flag("complete", report.complete)});
  // An incomplete pull shows as "done" and is still tried again.
  if (!report.complete) retry.insert(viewer);
}

namespace {

// What the task keeps between rounds.
struct Pending {
  // When each peer last opened a session. Peers of any role get in here; a round picks out the
  // Viewers.
  std::map<DeviceId, MonoTime> seen;
  std::set<DeviceId> retry;
  std::set<DeviceId> due;

  void all_seen_due() {
    for (const auto& [id, at] : seen) due.insert(id);
  }
};

// One round; false when the task ends.
asio::awaitable<bool> carry_round(const CarryUpgrade& upgrade, const CarryEnv& env,
                                  Pending& pending) {
  // The strong handles live in this coroutine's frame and go when the round returns, before the
  // wait begins.
  auto round = upgrade();
  if (!round) co_return false;
  if (round->own_role() != Role::photo_home) co_return false;
  std::set<DeviceId> retry;
  for (const auto& [id, name] : round->viewers()) {
    // Going by the current Viewers means that ids of other devices in `due` have no effect.
    if (!pending.due.contains(id) && !pending.retry.contains(id)) continue;
    auto pulling = pull_viewer(env, *round, id, name, retry);
    co_await std::move(pulling);
  }
  // The set is built anew each round, so a Viewer that has left the family drops out of the
  // retries.
  pending.retry = std::move(retry);
  round->save_addresses();
  // Loses no news: peers and take-nows that came during the pulls are held by the receiver and the
  // signal until the next wait.
  pending.due.clear();
  co_return true;
}

asio::awaitable<void> carry_rounds(CarryUpgrade upgrade, CarryEnv env, MonoTime first) {
  auto starting = qor_async::sleep_until(env.clock, first);
  co_await std::move(starting);
  std::optional<qor_async::broadcast::Receiver<DeviceId>> peers;
  {
    // Subscribing before the first round lets the receiver catch sessions opened while it runs.
    // The block releases the round's handles before the loop.
    auto round = upgrade();
    if (!round) co_return;
    peers.emplace(round->subscribe_peers());
  }
  Pending pending;
  auto wake = env.carriers.wake();
  for (;;) {
    auto rounding = carry_round(upgrade, env, pending);
    if (!co_await std::move(rounding)) co_return;

    // One Viewer left to retry shortens the wait for the whole task from 600 s to 60 s.
    const auto wait = pending.retry.empty() ? kCarryIdleWait : kCarryRetryWait;
    const auto deadline = env.clock->monotonic().saturating_add(wait);
    // The index of the result follows the order of the arguments: 0 timer, 1 take-now, 2 peer.
    auto racing = qor_async::select(qor_async::sleep_until(env.clock, deadline), wake.notified(),
                                    peers->recv());
    auto raced = co_await std::move(racing);
    const MonoTime now = env.clock->monotonic();
    if (raced.index() == 0) {
      // A peer seen at 1000 s is kept at 8199 s and dropped at 8200 s, when exactly 7200 s have
      // passed.
      std::erase_if(pending.seen, [&](const auto& kv) {
        return now.saturating_since(kv.second) >= kCarrySeenFor;
      });
      pending.all_seen_due();
    } else if (raced.index() == 1) {
      // Without a round nothing is marked; the next round then fails to get its handles and ends
      // the task.
      if (auto round = upgrade()) {
        for (const auto& [id, name] : round->viewers()) pending.due.insert(id);
      }
    } else {
      auto& got = std::get<2>(raced);
      if (got) {
        pending.seen[*got] = now;
        pending.due.insert(*got);
      } else if (got.error().kind() == qor_async::Error::Kind::lagged) {
        pending.all_seen_due();
      } else {
        co_return;
      }
    }
  }
}

}  // namespace

asio::awaitable<void> run_carry_pulls_with(CarryUpgrade upgrade, CarryEnv env) {
  // The first wait counts from this call, not from when the task first runs.
  const auto first = env.clock->monotonic().saturating_add(kCarryFirstWait);
  // This function is no coroutine itself: `first` is worked out during the call, while the body of
  // carry_rounds starts only when awaited or spawned.
  return carry_rounds(std::move(upgrade), std::move(env), first);
}

}  // namespace qor_roles::carry
