/*
 * Runs a replica pass on the pulling side: it opens the pass, compares the local library with the
 * sender's list, works out which parts are wanted and leaves the transfer to run_files. For a
 * Mirror it also plans moves and replacements, and two gates, the path check for a first copy and
 * the mass-change guard, come before a move is applied or a file is asked for. The session is lent
 * by reference to the earlier steps and moved away at the end. The short entry points differ in
 * the scope they request and the options they fill in.
 */
#include "qor/transfer/replica/pass.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/transfer/replica/confirm.hpp"

namespace qor_transfer::replica {

namespace {

namespace rm = replica_msg;
using qor_roles::computer_plan::changes::ChangePlan;
using Out = std::expected<PullReport, PullError>;

// The old versions of the plan's replacements that the sender still holds,
// or did not deny holding.
asio::awaitable<std::expected<std::unordered_set<Hash32>, PullError>> held_old_versions(
    Session& session, const ChangePlan& plan) {
  // Starts from all old versions and strikes out those the sender says it does not hold, so a hash
  // missing from the answers still counts as held. With old [A, B] and an answer naming B, the
  // result is {A}. The set is filled first because old is then moved into the question.
  std::vector<Hash32> old = plan.old_hashes();
  std::unordered_set<Hash32> held(old.begin(), old.end());
  auto asking = ask_held(session, std::move(old));
  auto answers = co_await std::move(asking);
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  for (const auto& a : *answers) {
    for (const Hash32& h : a.not_held) held.erase(h);
  }
  co_return held;
}

// Moves and replacements weigh the same for the guard: 3 moves and 2 replacements are 5 changes.
std::uint64_t changes_of(const ChangePlan& plan) {
  return add_saturating(plan.moves.size(), plan.replaces.size());
}

}  // namespace

asio::awaitable<std::expected<PullReport, PullError>> run_pull(Session session, PullOptions options,
                                                               rm::ReplicaStart start,
                                                               Library library,
                                                               qor_clock::SharedClock clock,
                                                               Progress progress) {
  const DeviceId peer = session.peer().device;
  // 1.
  const bool fetch_back = start.scope == rm::scope::fetch_back;
  const std::unordered_set<Hash32> fetch_hashes(start.photos.begin(), start.photos.end());

  // 2. and 3.
  auto starting = start_pass(session, start);
  if (auto started = co_await std::move(starting); !started) {
    co_return Out(std::unexpected(std::move(started.error())));
  }

  // 4. and 5.
  // Each operation is named before it is awaited: temporaries inside a
  // co_await expression are not safe with this compiler.
  auto own_items = [library] { return library.replica_items(); };
  auto own = co_await qor_async::run_blocking(std::move(own_items));
  // Two layers of failure: the outer one means the blocking task gave no result, the inner one is
  // the library's own error. The other blocking steps here are checked in the same way.
  if (!own) co_return Out(std::unexpected(pull_task_stopped(own.error())));
  if (!*own) co_return Out(std::unexpected(PullError::library(own->error().message())));
  const std::set<BucketKey> forced;  // a coroutine keeps references: no temporaries
  auto comparing = compare(session, **own, forced);
  auto compared = co_await std::move(comparing);
  if (!compared) co_return Out(std::unexpected(std::move(compared.error())));
  std::vector<ReplicaItem> listed = std::move(compared->items);
  const std::uint64_t listing_ms = compared->listing_ms;

  // 6. A sender may list more than was asked back; only the asked count.
  if (fetch_back) {
    std::erase_if(listed, [&](const ReplicaItem& it) { return !fetch_hashes.contains(it.hash); });
  }

  // 7. The Mirror follows the sender's moves and replacements, but never
  // trashes an old version the sender still holds.
  std::optional<ChangePlan> plan;
  if (options.mirror) {
    // The job gets its own copy of listed, because the list of wanted parts is drawn from it
    // later.
    auto planning = [mirror = *options.mirror, listed] { return mirror.plan(listed); };
    auto planned = co_await qor_async::run_blocking(std::move(planning));
    if (!planned) co_return Out(std::unexpected(pull_task_stopped(planned.error())));
    if (!*planned) co_return Out(std::unexpected(PullError::library(planned->error().message())));
    plan = std::move(**planned);
    auto asking = held_old_versions(session, *plan);
    auto held = co_await std::move(asking);
    if (!held) co_return Out(std::unexpected(std::move(held.error())));
    // The plan is trimmed before its changes are counted and the replace map is built, so a
    // replacement taken out here neither weighs on the guard nor reaches run_files.
    plan->drop_held(*held);
  }

  // 8. and 9.
  auto settling = settle_old_writers(listed, library.incoming(), peer, clock);
  co_await std::move(settling);
  auto listing = [library, listed, peer] { return wanted_list(listed, library, peer); };
  auto wanted = co_await qor_async::run_blocking(std::move(listing));
  if (!wanted) co_return Out(std::unexpected(pull_task_stopped(wanted.error())));
  if (!*wanted) co_return Out(std::unexpected(PullError::library(wanted->error().message())));

  // 10. to 12.
  PullReport report;
  for (const auto& w : **wanted) {
    // Previews are asked for too but stay out of these totals; the log line below includes them
    // under files.
    if (w.kind != part_kind::original) continue;
    report.asked = add_saturating(report.asked, 1);
    report.asked_bytes = add_saturating(report.asked_bytes, w.item.size);
  }
  report.listing_ms = listing_ms;
  qor_applog::info(
      kTarget, "replica pass: asking",
      {qor_applog::text("peer", peer.short_text()), qor_applog::num("originals", report.asked),
       qor_applog::num("files", (*wanted)->size())});
  // The caller hears the totals before the first file is asked for; run_files reports again after
  // each answer.
  if (progress && *progress) (*progress)(report);

  // 13.
  std::map<Hash32, ReplacePlan> replace_map;
  if (plan) {
    const std::uint64_t changes = changes_of(*plan);
    // Comes before the guard and the moves, so a first copy that stops here has applied no move
    // and noted no change. For later copies the path is not looked at here.
    if (options.first_copy &&
        current_path(options.path_probe, peer, session.live_path()) == PathClass::relayed) {
      qor_applog::info(kTarget, "replica pass: first copy on a relayed path, no file asked for",
                       {qor_applog::text("peer", peer.short_text()),
                        qor_applog::num("originals", report.asked)});
      report.relayed = true;
      auto ending = end_early(session, report, changes);
      co_return co_await std::move(ending);
    }
    // The plan is copied into the job because its replacements are moved out into replace_map
    // further down.
    auto checking = [mirror = *options.mirror, p = *plan] { return mirror.check_guard(p); };
    auto verdict = co_await qor_async::run_blocking(std::move(checking));
    if (!verdict) co_return Out(std::unexpected(pull_task_stopped(verdict.error())));
    if (!*verdict) co_return Out(std::unexpected(PullError::library(verdict->error().message())));
    // A refusal is not an error: the caller gets a report with mass_change set, and neither moves
    // nor files follow.
    if (!(*verdict)->proceed()) {
      qor_applog::info(
          kTarget, "replica pass: the mass-change guard stopped it",
          {qor_applog::text("peer", peer.short_text()), qor_applog::num("changes", changes)});
      report.mass_change = true;
      auto ending = end_early(session, report, changes);
      co_return co_await std::move(ending);
    }
    if (changes > 0) {
      // Noted first: moves done by a pass that dies half-way still count
      // against the guard's hour.
      auto moving = [mirror = *options.mirror, p = *plan,
                     changes]() -> std::expected<std::uint64_t, qor_roles::usb::MirrorError> {
        // The number covers moves and replacements, although only the moves are applied here;
        // replacements are left to the arrival of their files. If the note fails, no move is made.
        if (auto noted = mirror.note_applied(changes); !noted) {
          return std::unexpected(std::move(noted.error()));
        }
        return mirror.apply_moves(p);
      };
      auto moved = co_await qor_async::run_blocking(std::move(moving));
      if (!moved) co_return Out(std::unexpected(pull_task_stopped(moved.error())));
      if (!*moved) co_return Out(std::unexpected(PullError::library(moved->error().message())));
      report.moved = **moved;
    }
    // Keyed by the new hash, since that is the one the arriving file is known by. If two
    // replacements share a new hash, the last one stands.
    for (auto& r : plan->replaces) replace_map.insert_or_assign(r.new_hash, std::move(r));
  }

  // 14.
  auto files = run_files(std::move(session), std::move(options), std::move(**wanted), report,
                         std::move(library), std::move(clock), std::move(replace_map),
                         std::move(progress), listing_ms);
  co_return co_await std::move(files);
}

asio::awaitable<std::expected<PullReport, PullError>> pull_with(Session session,
                                                                PullOptions options,
                                                                Library library,
                                                                qor_clock::SharedClock clock,
                                                                Progress progress) {
  rm::ReplicaStart start;
  start.scope = rm::scope::full_copy;
  // Must be read before options is moved into run_pull. Without a Mirror the flag is false,
  // whatever options.first_copy says.
  start.first_copy = options.mirror.has_value() && options.first_copy;
  auto pass = run_pull(std::move(session), std::move(options), std::move(start), std::move(library),
                       std::move(clock), std::move(progress));
  co_return co_await std::move(pass);
}

asio::awaitable<std::expected<PullReport, PullError>> pull_carry(Session session, Library library,
                                                                 qor_clock::SharedClock clock,
                                                                 PhoneHook phone_hook,
                                                                 Progress progress) {
  // Without a hook a carried photo is still a phone's photo, only of no
  // known person: it never takes the carrier's path as its place here.
  if (!phone_hook) {
    // The hook returns no person but is itself not null, and that is what place_received tests
    // before it stores a file as a phone's photo instead of a library copy.
    phone_hook = std::make_shared<const std::function<std::optional<PersonId>(const DeviceId&)>>(
        [](const DeviceId&) { return std::optional<PersonId>(); });
  }
  // No Mirror is set, so run_pull makes no change plan and skips the path check, the guard and the
  // moves.
  PullOptions options;
  options.phone_hook = std::move(phone_hook);
  rm::ReplicaStart start;
  start.scope = rm::scope::carried;
  auto pass = run_pull(std::move(session), std::move(options), std::move(start), std::move(library),
                       std::move(clock), std::move(progress));
  co_return co_await std::move(pass);
}

}  // namespace qor_transfer::replica
