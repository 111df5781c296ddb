/*
 * Pairs each file's bytes with its `file_done`, has the complete file finished on disk and tells
 * the phone the result. The two halves arrive in either order, so whichever comes first waits in
 * `shared.pending` under the transfer id until the other one claims it. `pending_mu` guards that
 * map and is released before any disk work. At the end of a session `settle_owed` keeps delivering
 * outcomes until nothing is owed or its tick limits are reached.
 */
#include "qor/transfer/backup/notices.hpp"

#include <vector>

#include "qor/applog/event.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/transfer/backup/finish.hpp"

namespace qor_transfer::backup {

namespace {

constexpr std::string_view kNoticeLog = "qor_transfer::computer";

std::string transfer_of(std::uint64_t part, const std::string& item_id) {
  return qor_library::incoming::item_transfer_id(static_cast<std::uint8_t>(part), item_id);
}

bool paired_kind(std::uint64_t part) {
  return part == msg::part_kind::original || part == msg::part_kind::preview_1600;
}

// Waits for the current holders rather than keeping the locks: each one is released at the end of
// its loop pass. The shared pointers keep the mutexes alive while this waits.
asio::awaitable<void> take_each(std::vector<std::shared_ptr<qor_async::Mutex>> locks) {
  for (auto& l : locks) {
    auto held = co_await l->lock();
  }
}

// The outcome counted and told; false when the telling failed.
asio::awaitable<bool> count_and_deliver(Shared& shared, FileOutcome outcome, SessionReport& report,
                                        qor_net::session::Session& session) {
  // The waiting `file_done` goes first, otherwise `settle_owed` would go on counting a refused
  // file as owed. The outcome is counted even if sending it then fails.
  co_await forget_done_of_failed(shared, outcome);
  report.count(outcome);
  auto sent = co_await deliver(outcome, session, *shared.clock, shared.carrying);
  co_return sent.has_value();
}

}  // namespace

asio::awaitable<std::expected<void, qor_net::error::NetError>> deliver(
    const FileOutcome& outcome, qor_net::session::Session& session, const qor_clock::Clock& clock,
    bool carrying) {
  if (const auto* s = std::get_if<FileOutcome::Stored>(&outcome.value)) {
    msg::Stored notice{s->item_id, s->part, s->hash, s->already_there, clock.wall_ms()};
    const auto map = notice.to_map(carrying ? msg::kind::stored_carry : msg::kind::stored_backup);
    co_return co_await session.send(map);
  }
  if (const auto* r = std::get_if<FileOutcome::Refused>(&outcome.value)) {
    const auto map = msg::FileRefused{r->item_id, r->part, r->code.code(), r->retry}.to_map();
    co_return co_await session.send(map);
  }
  // A `Quiet` outcome has nothing to tell and counts as delivered.
  co_return std::expected<void, qor_net::error::NetError>{};
}

// Drops the `file_done` of a refused file, as its bytes will not complete this transfer. Entries
// in other states stay: a waiting body still needs its `file_done`, and a stored refusal is for
// `refused_before` to collect.
asio::awaitable<void> forget_done_of_failed(Shared& shared, const FileOutcome& outcome) {
  const auto* r = std::get_if<FileOutcome::Refused>(&outcome.value);
  if (r == nullptr || !paired_kind(r->part)) co_return;
  const std::string id = transfer_of(r->part, r->item_id);
  auto lock = co_await shared.pending_mu.lock();
  auto it = shared.pending.find(id);
  if (it != shared.pending.end() &&
      std::holds_alternative<Pending::DoneWaiting>(it->second.value)) {
    shared.pending.erase(it);
  }
}

// Hands out a refusal that was recorded before the `file_done` came, and erases it, so it is
// reported once. It has to be asked before `complete_done`, which only logs a warning when it
// meets such an entry.
asio::awaitable<std::optional<FileOutcome>> refused_before(Shared& shared,
                                                           const msg::FileDone& done) {
  const std::string id = transfer_of(done.part, done.item_id);
  auto lock = co_await shared.pending_mu.lock();
  auto it = shared.pending.find(id);
  if (it == shared.pending.end()) co_return std::nullopt;
  const auto* r = std::get_if<Pending::Refused>(&it->second.value);
  if (r == nullptr) co_return std::nullopt;
  FileOutcome out{r->refusal};
  shared.pending.erase(it);
  co_return out;
}

// With no entry, the `file_done` is stored to wait for the bytes and nothing is returned. With a
// waiting body, the entry is taken out and the file finished here. Any other entry is left as it
// is. `done` is a reference held across awaits, so the caller must keep it alive until this
// completes.
asio::awaitable<std::optional<FileOutcome>> complete_done(std::shared_ptr<Shared> shared,
                                                          const msg::FileDone& done) {
  const std::string id = transfer_of(done.part, done.item_id);
  std::optional<Pending::BodyWaiting> body;
  {
    auto lock = co_await shared->pending_mu.lock();
    auto it = shared->pending.find(id);
    if (it == shared->pending.end()) {
      shared->pending.emplace(id, Pending{Pending::DoneWaiting{done}});
      co_return std::nullopt;
    }
    auto* waiting = std::get_if<Pending::BodyWaiting>(&it->second.value);
    if (waiting == nullptr) {
      qor_applog::warn(kNoticeLog,
                       "a file_done arrived while the file was already waiting (a second "
                       "file_done, or after a refusal)",
                       {qor_applog::text("phone", shared->phone.short_text()),
                        qor_applog::num("kind", done.part)});
      co_return std::nullopt;
    }
    body = std::move(*waiting);
    // Erased under the same lock that found it, so a second `file_done` cannot claim this body
    // too. The block then ends, leaving `pending` free for other transfers during the disk work.
    shared->pending.erase(it);
  }
  co_return co_await finalize_on_disk(shared, std::move(body->part), body->header_hash, done);
}

asio::awaitable<FileOutcome> finalize_on_disk(std::shared_ptr<Shared> shared,
                                              std::shared_ptr<PartInHand> part,
                                              std::optional<Hash32> header_hash,
                                              msg::FileDone done) {
  // Prepared up front, because `done` is still needed for the job. It answers both for a part that
  // was already taken and for a disk job that returned no result.
  const FileOutcome failed{
      FileOutcome::Refused{ErrorCode::io_error, done.item_id, done.part, msg::retry::later}};
  auto taken = part->take();
  if (!taken) co_return failed;
  // Transfers move but do not assign: they cross the pool in a box.
  auto transfer = std::make_unique<Transfer>(std::move(taken->first));
  // Shared between this coroutine and the job, so the transfer stays locked while the job runs
  // even if the coroutine goes away first. The job resets it itself, right after placing, so
  // waiters need not wait for the coroutine to resume.
  auto guard = std::make_shared<std::optional<TransferGuard>>(std::move(taken->second));
  auto finish = [shared, t = std::move(transfer), guard, header_hash, done]() mutable {
    auto out = finalize(*shared, std::move(*t), header_hash, done);
    guard->reset();  // the lock goes once the file is placed
    return out;
  };
  auto out = co_await on_disk(shared->clock, shared->disk_jobs, shared->phone, std::move(finish));
  co_return out ? std::move(*out) : failed;
}

// Gives running transfers of these originals a limited time to finish. The mutexes are collected
// under the table's lock but awaited after it is released, so other transfers can still use the
// table. Running out of time is not an error, and items without a lock cost no wait.
asio::awaitable<void> settle_running(Shared& shared, std::span<const std::string> item_ids) {
  std::vector<std::shared_ptr<qor_async::Mutex>> running;
  {
    auto table = co_await shared.transfers->mu.lock();
    for (const auto& item : item_ids) {
      auto it = shared.transfers->locks.find(transfer_of(msg::part_kind::original, item));
      if (it != shared.transfers->locks.end()) running.push_back(it->second);
    }
  }
  if (running.empty()) co_return;
  (void)co_await qor_async::timeout(shared.clock, kSettleRunning, take_each(std::move(running)));
}

// Returns false as soon as a notice cannot be sent, leaving later outcomes undelivered. Reaching a
// tick limit is only logged and still returns true.
asio::awaitable<bool> settle_owed(Shared& shared, OutcomeReceiver& outcomes, SessionReport& report,
                                  qor_net::session::Session& session) {
  std::uint64_t ticks = 0;
  std::uint64_t quiet = 0;
  // Reads `pending` without locking, so the caller must hold `pending_mu`.
  auto done_waiting = [&shared] {
    std::uint64_t n = 0;
    for (const auto& [id, p] : shared.pending) {
      if (std::holds_alternative<Pending::DoneWaiting>(p.value)) ++n;
    }
    return n;
  };
  while (quiet < kQuietTicks && ticks < kOwedTicks) {
    {
      auto lock = co_await shared.pending_mu.lock();
      if (done_waiting() == 0 && shared.finishing.load() == 0) break;
    }
    auto next = co_await qor_async::timeout(shared.clock, kOwedTick, outcomes.recv());
    if (!next) {
      ++ticks;
      // `ticks` limits all silent waiting, `quiet` only the silence in a row with no stream
      // receiving. Three silent ticks with a stream active during the second take `quiet` through
      // 1, 0 and 1, while `ticks` reaches 3. A received outcome resets `quiet` but not `ticks`.
      quiet = shared.receiving_now.load() != 0 ? 0 : quiet + 1;
      continue;
    }
    if (!*next) break;  // no sender left
    quiet = 0;
    if (!co_await count_and_deliver(shared, std::move(**next), report, session)) co_return false;
  }
  // Counted again because the loop may have ended on a limit or a closed channel, with files still
  // owed.
  std::uint64_t owed = 0;
  {
    auto lock = co_await shared.pending_mu.lock();
    owed = done_waiting();
  }
  const std::uint64_t finishing = shared.finishing.load();
  if (owed != 0 || finishing != 0) {
    qor_applog::warn(
        kNoticeLog, "the session ends while answers are still owed",
        {qor_applog::text("phone", shared.phone.short_text()),
         qor_applog::num("done_without_bytes", owed), qor_applog::num("finishing", finishing),
         qor_applog::num("receiving_now", shared.receiving_now.load()),
         qor_applog::num("ticks", ticks), qor_applog::num("quiet_ticks", quiet)});
  }
  // The loop can end with outcomes still queued, for instance when nothing was owed at its first
  // check. They are delivered here without waiting for more.
  for (;;) {
    auto queued = outcomes.try_recv();
    if (!queued) break;
    if (!co_await count_and_deliver(shared, std::move(*queued), report, session)) co_return false;
  }
  co_return true;
}

}  // namespace qor_transfer::backup
