/*
 * Fetches the wanted parts of a replica pass over an open session and turns what arrives into a
 * PullReport. One task accepts file streams and receives them under a shared limit; the other asks
 * for parts, reads verdicts and control messages, and decides when the pass is over. They meet in
 * the mutex-guarded map of wanted parts and in a channel of verdicts. A part leaves the asked set
 * once, on its verdict or on the peer's failure message, which keeps the count of answers exact.
 * When the loop ends without an error, the receptions are stopped before the closing message goes
 * out.
 */
#include "qor/transfer/replica/files.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/select.hpp"
#include "qor/async/semaphore.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/transfer/replica_msg/replica_msg.hpp"

namespace qor_transfer::replica {

namespace {

using Pair = std::pair<Hash32, std::uint64_t>;

// A Mirror wins over a viewer when both are set. The result goes into each Stored message of the
// pass.
std::uint64_t copy_kind_of(const PullOptions& options) {
  if (options.mirror) return replica_msg::copy_kind::mirror;
  if (options.viewer) return replica_msg::copy_kind::viewer;
  return replica_msg::copy_kind::own_library;
}

// The kept wants by photo; one photo kept for several albums keeps every
// destination, in order.
std::shared_ptr<const std::map<Hash32, KeptWant>> kept_by_hash(std::vector<KeptWant> kept) {
  auto out = std::make_shared<std::map<Hash32, KeptWant>>();
  for (auto& want : kept) {
    // try_emplace copies want, so its dests are still intact for the merge below when the hash is
    // already in the map. Dests [A, B] followed by [B, C] for one photo end as [A, B, C].
    auto [at, fresh] = out->try_emplace(want.hash, want);
    if (fresh) continue;
    for (auto& dest : want.dests) {
      if (std::find(at->second.dests.begin(), at->second.dests.end(), dest) ==
          at->second.dests.end()) {
        at->second.dests.push_back(std::move(dest));
      }
    }
  }
  return out;
}

// Counts a verdict for a part that was asked; whether a stored message
// names it.
bool count(PullReport& report, const Received& r) {
  // A true result makes run_files send a Stored message, so a part that was already here is
  // confirmed just like a new one. Kinds other than the original and the small preview have no
  // counter of their own but are still confirmed.
  switch (r.outcome) {
    case Outcome::Stored:
    case Outcome::AlreadyHere:
      if (r.kind == part_kind::original) {
        if (r.outcome == Outcome::Stored) {
          report.copied = add_saturating(report.copied, 1);
          report.copied_bytes = add_saturating(report.copied_bytes, r.bytes);
        } else {
          report.already_here = add_saturating(report.already_here, 1);
        }
      } else if (r.kind == part_kind::small_preview) {
        report.small_previews = add_saturating(report.small_previews, 1);
      }
      if (r.replaced) report.replaced = add_saturating(report.replaced, 1);
      return true;
    // A declined part adds to no counter, so it does not keep the pass from being complete, but no
    // Stored message names it.
    case Outcome::Declined: return false;
    case Outcome::Failed: report.failed = add_saturating(report.failed, 1); return false;
    case Outcome::DiskFull:
      report.failed = add_saturating(report.failed, 1);
      report.disk_full = true;
      return false;
  }
  return false;
}

// One reception: a permit first, so that at most 8 write at once, then the
// file, then its verdict (dropped when the pass no longer listens).
asio::awaitable<void> reception(qor_quic::RecvStream stream, std::shared_ptr<const RecvCtx> ctx,
                                qor_async::mpsc::Sender<Received> out,
                                std::shared_ptr<qor_async::Semaphore> slots) {
  // The permit lives in the coroutine frame, so the slot is free again only after the verdict has
  // been sent. Further streams wait here, each in its own task.
  auto permit = co_await slots->acquire();
  auto got = co_await receive_file(std::move(stream), std::move(ctx));
  if (got) (void)co_await out.send(std::move(*got));
}

}  // namespace

asio::awaitable<void> accept_files(qor_quic::Connection conn, std::shared_ptr<const RecvCtx> ctx,
                                   qor_async::mpsc::Sender<Received> out) {
  // The streams are accepted by a task of their own and handed over a
  // channel: an accept that lost a select to an ending reception could
  // drop a stream it had already taken, and that file would never be
  // answered.
  auto [streams_tx, streams] = qor_async::mpsc::channel<qor_quic::RecvStream>(kReceptions);
  // The connection and the sender are parameters, not captures: parameters live in the coroutine's
  // own frame, while captures would stay in the closure, which the running task does not own.
  auto accepting = [](qor_quic::Connection c,
                      qor_async::mpsc::Sender<qor_quic::RecvStream> tx) -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await c.accept_uni();
      // Ends on the first failed accept or when the receiving side is gone. That drops tx, and the
      // closed channel is what stops the loop in accept_files.
      if (!next || !co_await tx.send(std::move(*next))) co_return;
    }
  };
  const AbortOnDrop<void> acceptor(qor_async::spawn(
      co_await asio::this_coro::executor, accepting(std::move(conn), std::move(streams_tx))));
  auto slots = std::make_shared<qor_async::Semaphore>(kReceptions);
  qor_async::TaskSet<void> receptions(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<qor_quic::RecvStream> next;
    // join_next on an empty set reports at once that nothing is left, as the last loop here relies
    // on, so selecting on it would spin instead of waiting for a stream.
    if (receptions.size() == 0) {
      next = co_await streams.recv();
    } else {
      auto r = co_await qor_async::select(streams.recv(), receptions.join_next());
      if (r.index() == 1) continue;  // a reception ended; its verdict went on `out`
      next = std::move(std::get<0>(r));
    }
    if (!next) break;
    receptions.spawn(reception(std::move(*next), ctx, out, slots));
  }
  // No more streams will come, but receptions already running may finish, so that their verdicts
  // still reach the pass.
  while (co_await receptions.join_next()) {
  }
}

asio::awaitable<std::expected<PullReport, PullError>> run_files(
    Session session, PullOptions options, std::vector<WantedPart> wanted, PullReport report,
    Library library, qor_clock::SharedClock clock, std::map<Hash32, ReplacePlan> replace_plans,
    Progress progress, std::uint64_t listing_ms) {
  // 1. The queue in the list's order, each part once: a part named twice
  // could be answered only once, and the pass would never complete.
  auto wanted_map = std::make_shared<WantedMap>();
  std::deque<NeedItem> queue;
  {
    auto held = lock(wanted_map->mu);
    for (auto& w : wanted) {
      const Pair key{w.item.hash, w.kind};
      // A repeated part overwrites the item in the map but is not queued again, so the queue keeps
      // the first offset. Two entries for the same hash and kind raise total by 1.
      auto [at, fresh] = wanted_map->parts.insert_or_assign(key, w.item);
      (void)at;
      if (fresh) queue.push_back(NeedItem{w.item.hash, w.kind, w.offset});
    }
  }
  const std::uint64_t total = queue.size();
  const DeviceId peer = session.peer().device;

  // 2. The receptions, on the session's connection.
  auto ctx = std::make_shared<RecvCtx>(RecvCtx{
      .mirror = options.mirror ? mirror_trash(*options.mirror) : nullptr,
      .library = library,
      .clock = clock,
      .wanted = wanted_map,
      .replace_plans =
          std::make_shared<const std::map<Hash32, ReplacePlan>>(std::move(replace_plans)),
      .kept = kept_by_hash(std::move(options.kept)),
      .peer = peer,
      .phone_hook = options.phone_hook,
      .viewer = options.viewer,
  });
  // With a capacity this large a reception need not wait for room while the loop below is busy
  // sending. tx is moved into accept_files, which hands copies to the receptions, so rx reports
  // the end once they are all gone.
  auto [tx, rx] = qor_async::mpsc::channel<Received>(std::numeric_limits<std::size_t>::max());
  // Held in an optional so that step 6 can stop the receptions early; on an error return its
  // destructor does the same.
  auto acceptor = std::make_optional<AbortOnDrop<void>>(qor_async::spawn(
      co_await asio::this_coro::executor, accept_files(session.connection(), ctx, std::move(tx))));

  // 3. and 4.
  const std::uint64_t copy_kind = copy_kind_of(options);
  std::uint64_t answered = 0;
  AskedSet asked;
  // A limit on silence, not on the whole pass: a verdict or a control message, even one of unknown
  // type, moves it forward again.
  auto deadline = clock->monotonic().saturating_add(kPassSilence);
  if (auto sent = co_await top_up(session, queue, asked); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  // After an answer: the caller hears of it, and room is asked again.
  auto answered_one = [&]() -> asio::awaitable<std::expected<void, PullError>> {
    if (progress && *progress) (*progress)(report);
    co_return co_await top_up(session, queue, asked);
  };

  // 5.
  while (answered < total) {
    auto next = co_await qor_async::select(rx.recv(), session.recv(),
                                           qor_async::sleep_until(clock, deadline));
    if (next.index() == 0) {
      auto got = std::move(std::get<0>(next));
      if (!got) break;  // every reception ended
      deadline = clock->monotonic().saturating_add(kPassSilence);
      // A verdict for a part not in asked, such as a second file for one already answered, is
      // skipped. Otherwise answered could pass total, and the unsigned total - answered below
      // would wrap round.
      if (asked.erase(Pair{got->hash, got->kind}) == 0) continue;
      ++answered;
      if (count(report, *got)) {
        replica_msg::Stored stored;
        stored.entries.push_back({got->hash, got->kind});
        stored.copy = copy_kind;
        if (auto sent = co_await session.send(stored.to_map()); !sent) {
          co_return std::unexpected(PullError::net(std::move(sent.error())));
        }
      }
      if (auto more = co_await answered_one(); !more) co_return std::unexpected(more.error());
      continue;
    }
    if (next.index() == 1) {
      auto got = std::move(std::get<1>(next));
      if (!got) co_return std::unexpected(PullError::net(std::move(got.error())));
      // A failed read is returned as an error, whereas an ended control stream goes on to the
      // normal closing steps.
      if (!*got) break;  // the peer ended its control stream
      deadline = clock->monotonic().saturating_add(kPassSilence);
      const qor_cbor::Map& m = **got;
      auto type = qor_net::msg::message_type(m);
      if (!type) continue;
      // The part counts as an answer, so that the loop can end, and as failed, so that the pass is
      // not complete.
      if (*type == replica_msg::kind::file_failed) {
        auto failed = replica_msg::FileFailed::from_map(m);
        if (!failed || asked.erase(Pair{failed->hash, failed->part}) == 0) continue;
        ++answered;
        report.failed = add_saturating(report.failed, 1);
        if (auto more = co_await answered_one(); !more) co_return std::unexpected(more.error());
        continue;
      }
      if (replica_msg::ends_session(*type, m)) break;
      continue;
    }
    qor_applog::info(kTarget, "replica pass: nothing arrived for 3 minutes",
                     {qor_applog::text("peer", peer.short_text())});
    break;
  }

  // 6. The receptions still running are cancelled.
  acceptor.reset();
  // Parts never answered plus parts that failed. With total 10, answered 8 and failed 1, missing
  // is 2 + 1 = 3.
  const std::uint64_t missing = add_saturating(total - answered, report.failed);
  report.complete = missing == 0;
  if (report.failed != 0 && options.first_copy) {
    report.relayed = current_path(options.path_probe, peer, session.live_path()) ==
                     qor_net::codes::PathClass::relayed;
  }

  // 7.
  replica_msg::PassEnd end;
  end.complete = report.complete;
  end.listed_ms = listing_ms;
  end.missing = missing;
  if (auto sent = co_await session.send(end.to_map()); !sent) {
    co_return std::unexpected(PullError::net(std::move(sent.error())));
  }

  // 8.
  co_await close_wait(session);

  // 9. Only a whole copy may let old versions go for good.
  if (report.complete && options.mirror) {
    auto expire = [mirror = *options.mirror] { return mirror.expire_trash(); };
    auto expired = co_await qor_async::run_blocking(std::move(expire));
    if (expired) {
      if (!*expired) {
        qor_applog::warn(kTarget, "the Mirror's trash could not be emptied",
                         {qor_applog::text("error", expired->error().message())});
      } else if ((*expired)->second > 0) {
        qor_applog::info(kTarget, "the Mirror's 30-day trash was emptied of old files",
                         {qor_applog::num("files", (*expired)->second)});
      }
    }
  }

  // 10.
  qor_applog::info(
      kTarget, "replica pass done",
      {qor_applog::text("peer", peer.short_text()), qor_applog::num("copied", report.copied),
       qor_applog::num("failed", report.failed), qor_applog::flag("complete", report.complete)});
  co_return report;
}

}  // namespace qor_transfer::replica
