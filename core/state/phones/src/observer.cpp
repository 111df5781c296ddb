// The observer of the backup sessions: live state, the throttles of the
// two frequent events, and the delayed publishes that carry the newest
// numbers once their time has come.

#include <chrono>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/state/phones/phones.hpp"
#include "shared.hpp"

namespace qor_state::phones {

namespace {

using namespace std::chrono_literals;
using qor_transfer::backup::BackupEvent;
namespace ev = qor_transfer::backup;

constexpr std::chrono::nanoseconds kProgressEvery = 250ms;
constexpr std::chrono::nanoseconds kAddedEvery = 1s;

// Event times are signed; casting a larger value directly would make it negative.
std::int64_t capped(std::uint64_t ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(ms > kMax ? kMax : ms);
}

enum class Timer { progress, added };

// Takes the sessions' events, keeps the live state and publishes. `pace_mu` guards the throttles
// and `live_mu` the state shown to the page. Where both are held, `pace_mu` was taken first;
// taking them the other way round could deadlock two sessions. It must be owned by a shared_ptr,
// because `after` calls `shared_from_this`.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(Phones phones, std::shared_ptr<Phones::Shared> sh,
      std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock)
      : phones_(std::move(phones)),
        sh_(std::move(sh)),
        bus_(std::move(bus)),
        clock_(std::move(clock)) {}

  void on(const BackupEvent& e) {
    // Read once, so that the events published for one opening or one close bear the same time.
    const std::int64_t at_ms = capped(clock_->wall_ms());
    if (const auto* o = std::get_if<ev::Opened>(&e.what)) {
      opened(e.phone, e.session, *o, at_ms);
    } else if (const auto* s = std::get_if<ev::Stats>(&e.what)) {
      stats(e.phone, e.session, *s);
    } else if (const auto* p = std::get_if<ev::Progress>(&e.what)) {
      progress(e.phone, e.session, *p);
    } else {
      // Whatever is left must be `Closed`: std::get throws for another alternative.
      closed(e.phone, e.session, std::get<ev::Closed>(e.what), at_ms);
    }
  }

 private:
  void opened(const DeviceId& phone, std::uint64_t session, const ev::Opened& o,
              std::int64_t at_ms) {
    {
      std::lock_guard pace(sh_->pace_mu);
      // The monotonic start is what `progress` measures the elapsed time from, so changes to the
      // wall clock do not disturb the estimate.
      sh_->pace[phone].sessions[session] = clock_->monotonic();
    }
    bool first = false;
    {
      std::lock_guard live(sh_->live_mu);
      PhoneLive& l = sh_->live[phone];
      // Sessions of one phone may overlap; only the one that finds none open announces the phone
      // as online.
      first = l.open_sessions == 0;
      // Stops at the maximum, since wrapping to 0 would look like a phone with no session.
      if (l.open_sessions < std::numeric_limits<std::uint32_t>::max()) ++l.open_sessions;
    }
    const std::string id = phone.text();
    if (first) bus_->publish("device.online", at_ms, {{"device_id", id}});
    nlohmann::json data{{"device_id", id}};
    if (o.expected_items) data["expected_items"] = *o.expected_items;
    bus_->publish("backup.started", at_ms, std::move(data));
  }

  void stats(const DeviceId& phone, std::uint64_t session, const ev::Stats& s) {
    // Asked before any lock is taken, because it reads the index. An answer of none replaces the
    // older count too.
    const auto kept = phones_.kept_now(phone);
    {
      std::lock_guard live(sh_->live_mu);
      PhoneLive& l = sh_->live[phone];
      l.stats = s.stats;
      // Ties the report to its session, so that another session's progress is not taken off these
      // counts.
      l.stats_session = session;
      l.kept = kept;
    }
    phones_.save_soon();
    std::lock_guard pace(sh_->pace_mu);
    auto it = sh_->pace.find(phone);
    if (it == sh_->pace.end()) return;
    Pace& p = it->second;
    // The progress already published went out with older stats or with none. Marking it due again
    // sends it with the new ones, still at the throttle's pace.
    if (p.progress && p.progress->session == session) {
      p.progress_due = true;
      pass_on(phone, p);
    }
  }

  void progress(const DeviceId& phone, std::uint64_t session, const ev::Progress& c) {
    std::lock_guard pace(sh_->pace_mu);
    Pace& p = sh_->pace[phone];
    std::optional<std::uint64_t> elapsed_ms;
    // A session with no recorded start leaves `elapsed_ms` empty, and its progress then has no
    // estimate.
    if (auto it = p.sessions.find(session); it != p.sessions.end()) {
      elapsed_ms = clock_->monotonic().millis_since(it->second);
    }
    Progress next = Progress::of(session, c, elapsed_ms);
    const bool same = p.progress && p.progress->session == session;
    // `stored` is a running total, so only its growth is added: from 40 to 55 within a session
    // adds 15. Numbers from a session other than the last one seen count in full.
    p.added_waiting =
        sat_add(p.added_waiting, same ? sat_sub(c.stored, p.progress->stored) : c.stored);
    // Replaced only now, as the growth above is measured against the previous numbers.
    p.progress = next;
    p.progress_due = true;
    pass_on(phone, p);
  }

  void closed(const DeviceId& phone, std::uint64_t session, const ev::Closed& c,
              std::int64_t at_ms) {
    {
      std::lock_guard pace(sh_->pace_mu);
      if (auto it = sh_->pace.find(phone); it != sh_->pace.end()) {
        Pace& p = it->second;
        const bool mine = p.progress && p.progress->session == session;
        // The last numbers go out now, however fresh the previous ones.
        if (p.progress_due && mine) publish_progress(phone, p);
        // Waiting photos are counted per phone and not per session, so they go out whichever
        // session closes.
        publish_added(phone, p);
        p.sessions.erase(session);
        // Another session's progress stays in place. A timer still asleep for this one finds
        // nothing due when it wakes, unless new progress has come in.
        if (mine) {
          p.progress.reset();
          p.progress_due = false;
        }
      }
    }
    // Asked between the two locked blocks, with neither lock held.
    const auto kept_now = phones_.kept_now(phone);

    bool save = false;
    std::uint32_t before = 0;
    std::optional<std::int64_t> last_backup;
    {
      std::lock_guard live(sh_->live_mu);
      PhoneLive& l = sh_->live[phone];
      before = l.open_sessions;
      if (l.open_sessions > 0) --l.open_sessions;
      // The counts below absorb this session's work for good. Were its progress left here,
      // `shown_stats` would take the same items off "to copy" a second time.
      if (l.progress && l.progress->session == session) l.progress.reset();
      // What matters is that `still_to_copy` is present, not its value. Without it, or with a
      // failed item, the earlier backup time stands.
      if (c.still_to_copy && c.failed == 0) {
        l.last_backup_ms = at_ms;
        save = true;
      }
      // Say 10 are to copy and the session closes without `still_to_copy`, with 6 stored, 1
      // already there and 2 not kept. Then `next` is 1, `handled` 9 and `moved` 2, so "stored"
      // gains 7 and "not kept" 2. A given `still_to_copy` of 3 would make `next` 3; the minimum
      // keeps "to copy" from rising.
      if (l.stats && l.stats_session == session) {
        PhoneStats& s = *l.stats;
        const std::uint64_t next =
            c.still_to_copy
                ? std::min(s.to_copy, *c.still_to_copy)
                : sat_sub(s.to_copy, sat_add(sat_add(c.stored, c.already_there), c.not_kept));
        const std::uint64_t handled = s.to_copy - next;
        const std::uint64_t moved = std::min(handled, c.not_kept);
        if (next < s.to_copy) save = true;
        s.to_copy = next;
        s.stored = sat_add(s.stored, handled - moved);
        if (moved > 0) s.not_kept = sat_add(s.not_kept.value_or(0), moved);
        // The fresh count from the index wins, even when it is none. Otherwise the old count grows
        // by the photos newly stored, 6 in the example above.
        if (c.still_to_copy) {
          l.kept = kept_now;
        } else if (l.kept) {
          l.kept = sat_add(*l.kept, std::min(handled, c.stored));
        }
      }
      last_backup = l.last_backup_ms;
    }
    if (save) phones_.save_soon();

    const std::string id = phone.text();
    nlohmann::json data{{"device_id", id},
                        {"stored", c.stored},
                        {"already_there", c.already_there},
                        {"failed", c.failed}};
    if (last_backup) data["last_backup_ms"] = *last_backup;
    bus_->publish("backup.finished", at_ms, std::move(data));
    // `before` is 1 for the last open session, and 0 for a close that found none open; both report
    // the phone as offline.
    if (before <= 1)
      bus_->publish("device.offline", at_ms, {{"device_id", id}, {"last_seen_ms", at_ms}});
  }

  // The throttle, with the pace lock held.
  void pass_on(const DeviceId& phone, Pace& p) {
    const auto now = clock_->monotonic();
    if (p.progress_due) {
      // A phone that was never sent progress counts as having waited the full interval, so its
      // first numbers go out at once.
      const auto passed =
          p.progress_sent_at ? now.saturating_since(*p.progress_sent_at) : kProgressEvery;
      if (passed >= kProgressEvery) {
        publish_progress(phone, p);
      } else if (!p.progress_timer) {
        // 100 ms after the last publish, this asks for the remaining 150 ms. One timer is enough,
        // since it publishes whatever is newest when it wakes. Without a runtime the flag stays
        // false and the numbers wait for the next event or the close.
        p.progress_timer = after(kProgressEvery - passed, phone, Timer::progress);
      }
    }
    // The same throttle, except that the waiting count itself says whether anything is due.
    if (p.added_waiting > 0) {
      const auto passed = p.added_sent_at ? now.saturating_since(*p.added_sent_at) : kAddedEvery;
      if (passed >= kAddedEvery) {
        publish_added(phone, p);
      } else if (!p.added_timer) {
        p.added_timer = after(kAddedEvery - passed, phone, Timer::added);
      }
    }
  }

  // With the pace lock held.
  void publish_progress(const DeviceId& phone, Pace& p) {
    p.progress_due = false;
    if (!p.progress) return;
    const Progress& pr = *p.progress;
    nlohmann::json data{{"device_id", phone.text()},
                        {"done_items", pr.done_items},
                        {"total_items", pr.total_items},
                        {"done_bytes", pr.done_bytes},
                        {"total_bytes", pr.total_bytes}};
    if (pr.eta_s) data["eta_s"] = *pr.eta_s;
    {
      std::lock_guard live(sh_->live_mu);
      PhoneLive& l = sh_->live[phone];
      // The live state advances only together with a publish, so it does not run ahead of the
      // page. `shown_stats` on the next line reads it, so it has to be set first.
      l.progress = pr;
      if (auto shown = l.shown_stats(); shown && l.stats_session == pr.session) {
        data["stats"] = {{"stored", shown->stored}, {"to_copy", shown->to_copy}};
      }
    }
    bus_->publish("backup.progress", capped(clock_->wall_ms()), std::move(data));
    p.progress_sent_at = clock_->monotonic();
  }

  // With the pace lock held.
  void publish_added(const DeviceId& phone, Pace& p) {
    // `closed` calls this whether or not photos wait, and an event with a count of 0 must not go
    // out.
    if (p.added_waiting == 0) return;
    const std::uint64_t count = std::exchange(p.added_waiting, 0);
    p.added_sent_at = clock_->monotonic();
    bus_->publish("photos.added", capped(clock_->wall_ms()),
                  {{"count", count}, {"device_id", phone.text()}});
  }

  // Schedules the delayed publish; false when there is no runtime to run it.
  bool after(std::chrono::nanoseconds delay, const DeviceId& phone, Timer which) {
    if (!sh_->runtime) return false;
    qor_async::spawn(*sh_->runtime, delayed(shared_from_this(), delay, phone, which)).detach();
    return true;
  }

  // `self` and `phone` are taken by value: the detached task outlives the call that spawned it,
  // and a reference parameter would dangle after the first suspension.
  static qor_async::asio::awaitable<void> delayed(std::shared_ptr<Run> self,
                                                  std::chrono::nanoseconds delay, DeviceId phone,
                                                  Timer which) {
    co_await qor_async::sleep(self->clock_, delay);
    // Locked only after the sleep; held across it, the mutex would stall the other phones and
    // might be unlocked on a different thread.
    std::lock_guard pace(self->sh_->pace_mu);
    auto it = self->sh_->pace.find(phone);
    // The phone's entry may have gone during the sleep. A plain lookup does not bring it back, as
    // `operator[]` would.
    if (it == self->sh_->pace.end()) co_return;
    Pace& p = it->second;
    if (which == Timer::progress) {
      // Cleared even when nothing is due, or no later event could start a timer again.
      p.progress_timer = false;
      if (p.progress_due) self->publish_progress(phone, p);
    } else {
      p.added_timer = false;
      self->publish_added(phone, p);
    }
  }

  Phones phones_;
  std::shared_ptr<Phones::Shared> sh_;
  std::shared_ptr<qor_api::events::EventBus> bus_;
  qor_clock::SharedClock clock_;
};

}  // namespace

qor_transfer::backup::BackupObserver Phones::observer(
    std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock) const {
  // The returned function owns `run`, which owns a copy of this object and its shared state, so
  // the observer may outlive the `Phones` it came from. Two observers of the same state also share
  // its throttles.
  auto run = std::make_shared<Run>(*this, sh_, std::move(bus), std::move(clock));
  return std::make_shared<const std::function<void(const BackupEvent&)>>(
      [run](const BackupEvent& e) { run->on(e); });
}

}  // namespace qor_state::phones
