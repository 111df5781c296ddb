/*
 * Runs one exchange per computer as a task in a set, all racing the same deadline, and sorts the
 * results into reached and not reached. The main loop reads the record, starts what is new, then
 * waits for an ended task, a change of the watch or news from the record. The last two carry no
 * data that is used: they only send the loop back to read the record again. A final pass accounts
 * for computers without a result.
 */
#include "qor/net/collect/collect.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "qor/applog/event.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/family/membership.hpp"

namespace qor_net::collect {

namespace asio = qor_async::asio;
using qor_record::state::Role;
using recordsync::RecordSyncReport;

namespace {

constexpr std::string_view kTarget = "qor_net::collect";

// How one computer's exchange ended: a report, an error, or the deadline.
struct Outcome {
  DeviceId peer{};
  std::variant<RecordSyncReport, NetError, std::monostate> result;
};

// Parameters are taken by value because the task outlives the loop pass that spawned it;
// references could dangle.
asio::awaitable<Outcome> sync_until(SyncOne sync, DeviceId peer, qor_clock::SharedClock clock,
                                    qor_clock::MonoTime deadline) {
  auto raced = co_await qor_async::select(sync(peer), qor_async::sleep_until(clock, deadline));
  // Index 1 means that the clock won. The deadline comes back as an ordinary outcome, so the
  // peer's id is not lost.
  if (raced.index() == 1) co_return Outcome{peer, std::monostate{}};
  auto got = std::get<0>(std::move(raced));
  if (!got) co_return Outcome{peer, std::move(got.error())};
  co_return Outcome{peer, std::move(*got)};
}

// One wake-up of the collection's wait.
struct Joined {
  // Empty when the set has no task left; otherwise the task's result, which may itself be a
  // failure.
  std::optional<qor_async::TaskResult<Outcome>> ended;
};
struct WatchMoved {
  bool sender_gone = false;
};
struct NewsCame {
  bool closed = false;
};
struct Never {};
using Wake = std::variant<Joined, WatchMoved, NewsCame, Never>;

asio::awaitable<Wake> next_joined(qor_async::TaskSet<Outcome>& set) {
  auto ended = co_await set.join_next();
  co_return Wake{Joined{std::move(ended)}};
}
asio::awaitable<Wake> next_change(qor_async::watch::Receiver<std::uint64_t>& watch) {
  auto changed = co_await watch.changed();
  // An error from `changed` is taken to mean that the sender is gone.
  co_return Wake{WatchMoved{!changed.has_value()}};
}
asio::awaitable<Wake> next_news(qor_async::broadcast::Receiver<shared::NewEntriesItem>& news) {
  auto item = co_await news.recv();
  // Only a closed channel ends the subscription. Other errors still count as news, which is enough
  // because the record is read afresh and the item is never used.
  const bool closed = !item && item.error().kind() == qor_async::Error::Kind::closed;
  co_return Wake{NewsCame{closed}};
}
// Stands in for a source that is gone: it never wakes.
asio::awaitable<Wake> never(qor_async::Notify& nobody) {
  // Relies on the caller never notifying `nobody`.
  co_await nobody.notified();
  co_return Wake{Never{}};
}

// The first of the three, raced in an order drawn anew each time.
asio::awaitable<Wake> first_wake(
    qor_async::TaskSet<Outcome>& set,
    std::optional<qor_async::watch::Receiver<std::uint64_t>>& watch,
    std::optional<qor_async::broadcast::Receiver<shared::NewEntriesItem>>& news,
    qor_async::Notify& nobody) {
  // One generator per thread, so concurrent collections share no state and need no lock.
  thread_local std::minstd_rand draw{std::random_device{}()};
  std::array<std::size_t, 3> order{0, 1, 2};
  std::shuffle(order.begin(), order.end(), draw);
  // Built in fixed order and only awaited in the drawn one. An Asio awaitable does not run until
  // it is awaited, so building them has no effect yet.
  std::array<asio::awaitable<Wake>, 3> sources{next_joined(set),
                                               watch ? next_change(*watch) : never(nobody),
                                               news ? next_news(*news) : never(nobody)};
  auto won = co_await qor_async::select(std::move(sources[order[0]]), std::move(sources[order[1]]),
                                        std::move(sources[order[2]]));
  // All three alternatives hold a `Wake`, so the position of the winner does not matter; the kind
  // of wake-up is inside it.
  co_return std::visit([](auto& w) { return std::move(w); }, won);
}

void sort_ids(std::vector<DeviceId>& ids) {
  std::ranges::sort(ids, [](const DeviceId& a, const DeviceId& b) { return a.bytes < b.bytes; });
}

}  // namespace

std::vector<DeviceId> computers_of(const qor_record::record::FamilyRecord& record,
                                   const DeviceId& own) {
  std::vector<DeviceId> out;
  for (const auto& d : record.state().members()) {
    if (d == own) continue;
    const auto role = family::member_role(record, d);
    // Members with another role are left out and so never appear in a report.
    if (role == Role::photo_home || role == Role::mirror || role == Role::viewer) out.push_back(d);
  }
  sort_ids(out);
  return out;
}

asio::awaitable<CollectReport> collect_while(
    shared::SharedRecord record, DeviceId own, qor_clock::SharedClock clock, SyncOne sync,
    std::chrono::nanoseconds limit,
    std::optional<qor_async::watch::Receiver<std::uint64_t>> watch) {
  // One deadline for the whole collection: with a limit of 10 s, a computer that joins after 4 s
  // has 6 s left. The addition saturates, so a huge limit does not wrap into the past.
  const auto deadline = clock->monotonic().saturating_add(limit);
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // Subscribed before the first read of the record, so entries that arrive between the two are not
  // missed.
  std::optional<qor_async::broadcast::Receiver<shared::NewEntriesItem>> news = record.subscribe();
  qor_async::TaskSet<Outcome> tasks(co_await asio::this_coro::executor);
  qor_async::Notify nobody;
  CollectReport report;
  // Devices stay in here after their exchange ends, so each is tried at most once per collection,
  // failed ones included.
  std::set<DeviceId> started;

  for (;;) {
    // Computers not yet started, the ones that joined since included.
    const auto found = record.read(
        [&](const qor_record::record::FamilyRecord& r) { return computers_of(r, own); });
    for (const auto& d : found) {
      if (!started.insert(d).second) continue;
      report.computers.push_back(d);
      tasks.spawn(sync_until(sync, d, clock, deadline));
    }

    if (tasks.size() == 0) {
      // Without a watch there is nothing left to wait for, so a family with no other computer
      // returns at once.
      if (!watch) break;
      auto raced =
          co_await qor_async::select(watch->changed(), qor_async::sleep_until(clock, deadline));
      if (raced.index() == 1) break;
      // With the watch gone, the next pass ends the loop unless the record names a new computer.
      if (!std::get<0>(raced)) watch.reset();
      continue;
    }

    Wake wake = co_await first_wake(tasks, watch, news, nobody);
    if (auto* joined = std::get_if<Joined>(&wake)) {
      if (!joined->ended) break;  // no task left
      auto& ended = *joined->ended;
      // The peer's id is lost with the failed task; the pass after the loop lists it as not
      // reached.
      if (!ended) continue;  // the task itself failed: nothing to note
      const std::string peer = ended->peer.short_text();
      if (auto* r = std::get_if<RecordSyncReport>(&ended->result)) {
        report.reached.push_back(ended->peer);
        // Totals over all reached computers: reports with 3 and 4 stored entries give 7.
        report.entries += r->received.stored;
        report.forks += r->received.forks;
      } else if (auto* e = std::get_if<NetError>(&ended->result)) {
        qor_applog::info(kTarget, "collect before a root write: the computer was not reached",
                         {qor_applog::text("peer", peer), qor_applog::text("error", e->message())});
        report.not_reached.push_back(ended->peer);
      } else {
        qor_applog::info(kTarget,
                         "collect before a root write: the computer did not finish in time",
                         {qor_applog::text("peer", peer), qor_applog::num("wait_ms", wait_ms)});
        report.not_reached.push_back(ended->peer);
      }
    } else if (auto* moved = std::get_if<WatchMoved>(&wake)) {
      // Dropped so that the next wait does not wake at once, again and again, on a dead source.
      if (moved->sender_gone) watch.reset();
    } else if (auto* came = std::get_if<NewsCame>(&wake)) {
      if (came->closed) news.reset();
    }
  }

  // Finds computers that were started but gave no outcome, so that `reached` and `not_reached`
  // together cover `computers`.
  for (const auto& d : report.computers) {
    if (std::ranges::find(report.reached, d) == report.reached.end() &&
        std::ranges::find(report.not_reached, d) == report.not_reached.end()) {
      report.not_reached.push_back(d);
    }
  }
  // Tasks end in no fixed order; sorting makes reports with the same content compare equal.
  sort_ids(report.computers);
  sort_ids(report.reached);
  sort_ids(report.not_reached);
  co_return report;
}

}  // namespace qor_net::collect
