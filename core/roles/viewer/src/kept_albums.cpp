// The kept-albums step of a Viewer's round.

#include "qor/roles/viewer/kept_albums.hpp"

#include <optional>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/roles/viewer/viewer_round.hpp"

namespace qor_roles::viewer {

namespace {

using Out = std::expected<bool, PullError>;
using qor_roles::viewer_kept::KeptRound;

PullError stopped() { return PullError::library("a library task stopped"); }

// The refusal with its status and code, as a log line shows it.
std::string debug_of(const qor_api::errors::ApiError& e) {
  return std::to_string(e.status()) + " " + std::string(e.code()) + ": " + std::string(e.message());
}

// Every report of the kept pull: into the live state, then published. The
// hold keeps the computer awake while reports show data moving.
qor_transfer::replica::Progress kept_progress(
    const ViewerEnv& env, const std::optional<qor_transfer::sleep_guard::PullHold>& hold) {
  // Captures `env` by value because the observer can be called after this function returned. The
  // copy still writes the same record, since copies of `ViewerLive` share one state.
  std::function<void(const PullReport&)> observer = [env](const PullReport& report) {
    env.live.set([&](Live& live) { live.kept_report = report; });
    publish(env);
  };
  // Wraps the observer rather than replacing it, so each report can reach both the hold and the
  // live record. Without a sleep guard the plain observer is used.
  if (hold) observer = hold->progress<PullReport>(std::move(observer));
  return std::make_shared<const std::function<void(const PullReport&)>>(std::move(observer));
}

// The pull of the copies the plan wants; whether they all came.
asio::awaitable<Out> pull_wants(const ViewerEnv& env, const KeptRound& round, KeptDial& dial) {
  env.live.set([](Live& live) { live.state = kCopyingAlbums; });
  publish(env);
  auto dialling = dial();
  auto session = co_await std::move(dialling);
  if (!session) co_return Out(std::unexpect, std::move(session.error()));
  std::optional<qor_transfer::sleep_guard::PullHold> hold;
  if (env.sleep) hold.emplace(qor_transfer::sleep_guard::SleepGuard::pull_hold(env.sleep));
  std::vector<std::string> albums(round.kept.albums.begin(), round.kept.albums.end());
  auto pulling =
      (*session)->pull_kept(round.plan.wants, std::move(albums), kept_progress(env, hold));
  auto pulled = co_await std::move(pulling);
  // Ends this session before the result is recorded; the confirmation step dials one of its own.
  session->reset();
  if (!pulled) co_return Out(std::unexpect, std::move(pulled.error()));
  env.live.set([&](Live& live) {
    live.kept_report = *pulled;
    // The removal below still runs: it may make room.
    if (pulled->disk_full) {
      // A full disk is no error here: the caller goes on to the removal. If the removal guard then
      // blocks, its state and reason replace these.
      live.state = kDiskFull;
      live.reason = std::string(kDiskFull);
    }
  });
  co_return Out(pulled->complete);
}

}  // namespace

// An error at any step ends the whole step, so a failed plan, pull or confirmation means no copy
// is removed. True needs all of it: no photo missing from the plan, each wanted copy pulled, no
// block by the guard and no copy left waiting. With `missing` at 1 the answer is false even when
// everything else succeeds.
asio::awaitable<Out> kept_albums(ViewerEnv env, Library library,
                                 std::shared_ptr<ViewerEngine> engine, KeptDial dial) {
  // 1. The plan, under the kept-albums lock, on the blocking pool.
  auto planning = qor_async::run_blocking([engine] { return engine->viewer_kept_plan(); });
  auto planned = co_await std::move(planning);
  // The result is nested: the outer layer fails when the blocking task did not finish, the next
  // carries the engine's refusal, and the innermost is empty when there is nothing to do.
  if (!planned) co_return Out(std::unexpect, stopped());
  if (!*planned) {
    const std::string debug = debug_of(planned->error());
    qor_applog::warn(kViewerTarget, kKeptNotPlanned, {qor_applog::text("error", debug)});
    co_return Out(std::unexpect, PullError::library(debug));
  }
  if (!**planned) {
    env.live.set([](Live& live) { live.kept_report = PullReport{}; });
    co_return Out(true);
  }
  const KeptRound round = std::move(***planned);
  bool complete = round.plan.missing == 0;

  // 2.
  if (round.plan.wants.empty()) {
    env.live.set([](Live& live) { live.kept_report = PullReport{}; });
  } else {
    auto pulling = pull_wants(env, round, dial);
    auto pulled = co_await std::move(pulling);
    // Only an error stops here. A pull that ended incomplete lowers `complete` and still lets the
    // removal run.
    if (!pulled) co_return pulled;
    complete = complete && *pulled;
  }

  // 3.
  if (round.unwanted.empty()) {
    env.live.set([](Live& live) { live.copies_waiting = 0; });
    co_return Out(complete);
  }

  // 4. A new session: the home says which photos it holds.
  std::set<Hash32> asked;
  // A photo unwanted in several albums is asked about once, while `round.unwanted` keeps each
  // album and photo pair for the removal.
  for (const auto& [album, hash] : round.unwanted) asked.insert(hash);
  auto dialling = dial();
  auto session = co_await std::move(dialling);
  if (!session) co_return Out(std::unexpect, std::move(session.error()));
  auto confirming = (*session)->confirm_held({asked.begin(), asked.end()});
  auto held = co_await std::move(confirming);
  session->reset();
  if (!held) co_return Out(std::unexpect, std::move(held.error()));

  // 5. and 6.
  const auto now_ms = static_cast<std::uint64_t>(now_i64(*env.clock));
  // The work owns copies of all it uses, as it may outlive this coroutine on the blocking pool.
  auto removing = qor_async::run_blocking(
      [library, unwanted = round.unwanted, confirmed = std::move(*held), now_ms] {
        return remove_unwanted(library, unwanted, confirmed, now_ms);
      });
  auto removed = co_await std::move(removing);
  if (!removed) co_return Out(std::unexpect, stopped());
  if (!*removed) co_return Out(std::unexpect, PullError::library(removed->error().message()));
  const Removal outcome = **removed;
  env.live.set([&](Live& live) {
    // `count` is read by outcome: copies held back when blocked, copies removed otherwise.
    // Unblocked with `count` 3 and `left` 2, `copies_removed` grows by 3, `copies_waiting` becomes
    // 2 and the step returns false.
    if (outcome.blocked) {
      live.state = kPausedByGuard;
      live.reason = std::string(kMassChange);
      live.copies_waiting = outcome.count;
    } else {
      live.copies_removed += outcome.count;
      live.copies_waiting = outcome.left;
    }
  });
  co_return Out(complete && !outcome.blocked && outcome.left == 0);
}

}  // namespace qor_roles::viewer
