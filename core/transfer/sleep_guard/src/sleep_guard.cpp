/*
 * Turns notices of photo traffic into a single request not to sleep. Session and work calls record
 * the time of the last sign and the open count under the wait mutex; `run`, on its own thread,
 * repeats `tick_seen`, which copies that state and then takes or drops the request under
 * `hold_mu`, and waits until a deadline or a raised `signals`. The two mutexes are never held
 * together, so a slow power call does not stall a session's notice. The observers and `PullHold`
 * translate outside events into the same three notices.
 */
#include "qor/transfer/sleep_guard/sleep_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "qor/applog/event.hpp"
#include "qor/clock/wait.hpp"
#include "qor/sleep_inhibit/linux_sleep.hpp"

namespace qor_transfer::sleep_guard {
namespace {

namespace log = qor_applog;
using qor_clock::MonoTime;
using Duration = MonoTime::Duration;

constexpr std::string_view kTarget = "qor_api::sleep_guard";
// Bounds each timed wait, so a change of power source, which sends no notice, is picked up at a
// pass about 5 seconds later at most.
constexpr Duration kLongestWait = std::chrono::seconds(5);
constexpr Duration kShortestWait = std::chrono::milliseconds(1);

// Rounds down: 119.9 s counts as 119 and is still inside a limit of 120.
std::uint64_t whole_secs(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct SleepGuard::Inner {
  struct Sessions {
    std::optional<MonoTime> last_sign;
    std::uint64_t open = 0;
    // Raised by every notice, which lets `run` see that the state a pass copied is already out of
    // date.
    std::uint64_t changes = 0;
    bool stopping = false;
    bool idle_wait = false;
    // Raised with every signal of the condition variable: what ends a wait
    // before its time (a work notice during a timed wait changes `changes`
    // but not this, and is seen at the next pass).
    std::uint64_t signals = 0;
    // Seen by `settled` too: the thread waits now, until this deadline
    // (none: without a limit), having read `signals` as `seen`.
    bool in_wait = false;
    std::optional<MonoTime> wait_deadline;
    std::uint64_t seen = 0;
  };
  struct Hold {
    std::unique_ptr<PowerSystem> power;
    // The reason last logged for not holding. It keeps passes a few seconds apart from logging the
    // same line again.
    std::optional<std::string> last_note;
    bool held = false;
  };

  // `wait` is built from the member, as `c` has been moved from by then; `clock` must therefore
  // stay declared before `wait`.
  explicit Inner(qor_clock::SharedClock c) : clock(std::move(c)), wait(clock) {}

  qor_clock::SharedClock clock;
  qor_clock::ClockWait wait;  // its mutex guards `sessions`
  Sessions sessions;
  std::condition_variable settle;
  mutable std::mutex hold_mu;
  Hold hold;
  std::atomic<std::uint64_t> passes{0};

  // With the sessions mutex held.
  void forget_stale(MonoTime now) {
    auto& s = sessions;
    if (s.open == 0 || !s.last_sign) return;
    // At 3600 whole seconds without a sign the open count drops to 0, so a session whose close
    // never arrives can't keep the computer awake for good.
    if (whole_secs(now.saturating_since(*s.last_sign)) < kStaleSecs) return;
    log::warn(kTarget, "sleep guard: sessions with no sign of work for an hour are forgotten",
              {log::num("open", s.open)});
    s.open = 0;
  }

  // With the hold mutex held.
  void let_go(std::string_view why) {
    // On failure `held` stays true. That keeps the thread on timed waits, so a later pass tries
    // the release again.
    auto released = hold.power->release();
    if (released) {
      hold.held = false;
      hold.last_note.reset();
      log::info(kTarget, "sleep guard: the request not to sleep is let go",
                {log::text("why", why)});
    } else {
      log::warn(kTarget, "sleep guard: the request not to sleep could not be let go; trying again",
                {log::text("error", released.error())});
    }
  }

  void note(std::string_view word) {
    if (hold.last_note == word) return;
    hold.last_note = std::string(word);
    log::info(kTarget, "sleep guard: not asking the computer to stay awake (never on battery)",
              {log::text("why", word)});
  }

  struct Pass {
    std::uint64_t changes = 0;
    std::optional<Duration> wait;  // none: no time limit
  };

  Pass tick_seen() {
    passes.fetch_add(1, std::memory_order_relaxed);
    const MonoTime now = clock->monotonic();
    std::uint64_t open = 0;
    std::optional<Duration> elapsed;
    Pass pass;
    {
      // The copy is taken in its own scope so that this mutex is free again before the power
      // facility is called.
      std::lock_guard lock(wait.mutex());
      forget_stale(now);
      open = sessions.open;
      if (sessions.last_sign) elapsed = now.saturating_since(*sessions.last_sign);
      pass.changes = sessions.changes;
    }
    const bool recent = elapsed && whole_secs(*elapsed) < kLingerSecs;
    // An open session carries the request through quiet stretches: 600 s after the last sign with
    // one session open, `recent` is false but `busy` is true. With none open, the request ends at
    // 120 s.
    const bool busy = open > 0 && elapsed && whole_secs(*elapsed) < kStaleSecs;

    std::lock_guard lock(hold_mu);
    if (recent || busy) {
      const PowerSource source = hold.power->on_battery();
      // An unknown source is treated like battery: a held request is let go and no new one is
      // made.
      if (source != PowerSource::mains) {
        const bool battery = source == PowerSource::battery;
        if (hold.held) {
          let_go(battery ? "the computer runs on battery" : "the power source is not known");
        } else {
          note(battery ? "battery" : "unknown");
        }
      } else if (!hold.held) {
        auto taken = hold.power->hold();
        if (taken) {
          hold.held = true;
          hold.last_note.reset();
          log::info(kTarget,
                    "sleep guard: the computer is asked not to sleep (photos are arriving)",
                    {log::num("open_sessions", open)});
        } else if (hold.last_note != "error") {
          hold.last_note = "error";
          log::warn(kTarget, "sleep guard: the computer could not be asked not to sleep",
                    {log::text("error", taken.error())});
        }
      }
    } else {
      // Traffic has stopped, so the next busy period may log its reason afresh.
      hold.last_note.reset();
      if (hold.held) let_go("2 minutes after the last photo data");
    }

    // A wait without limit needs `held` to be false as well; after a failed release nothing else
    // would bring the thread back to retry.
    if (!recent && !busy && !hold.held) {
      pass.wait = std::nullopt;
    } else if (recent && !busy) {
      // Aims the next pass at the end of the linger: 10 s after the last sign 110 s are left, cut
      // to 5 s; at 118 s the wait is 2 s. The lower bound covers a remainder under a millisecond.
      const Duration left = std::chrono::seconds(kLingerSecs) - *elapsed;
      pass.wait = std::clamp(left, kShortestWait, kLongestWait);
    } else {
      pass.wait = kLongestWait;
    }
    return pass;
  }

  void run() {
    try {
      for (;;) {
        const Pass pass = tick_seen();
        std::unique_lock lock(wait.mutex());
        if (sessions.stopping) break;
        // A notice came in after the pass copied the state. Its signal is already counted in
        // `signals`, so waiting now would sleep through it; another pass runs instead.
        if (sessions.changes != pass.changes) continue;
        const std::uint64_t seen = sessions.signals;
        const auto moved = [&] { return sessions.stopping || sessions.signals != seen; };
        // Tells `work` whether it has to signal. Set under the same mutex that `work` takes, so no
        // notice falls between the check and the wait.
        sessions.idle_wait = !pass.wait;
        sessions.in_wait = true;
        sessions.seen = seen;
        if (pass.wait) {
          sessions.wait_deadline = clock->monotonic().saturating_add(*pass.wait);
          settle.notify_all();
          wait.wait_until(lock, *sessions.wait_deadline, moved);
        } else {
          sessions.wait_deadline.reset();
          settle.notify_all();
          // No time limit: the day-long steps only keep the arithmetic of a
          // timed wait in range; none of them ends the wait.
          while (!moved()) wait.wait_for(lock, std::chrono::hours(24), moved);
        }
        sessions.in_wait = false;
        sessions.idle_wait = false;
      }
    } catch (const std::exception& e) {
      failed(e.what());
      return;
    } catch (...) {
      failed("unknown failure");
      return;
    }
    // The loop's lock is gone by now, which keeps the two mutexes apart here as well.
    std::lock_guard lock(hold_mu);
    if (hold.held) let_go("the engine stopped");
  }

  void failed(std::string_view what) {
    log::error(kTarget,
               "sleep guard: its thread failed; the computer may sleep during a backup from now on",
               {log::text("error", what)});
    {
      std::lock_guard lock(wait.mutex());
      // Otherwise `settled` could take a thread that has ended for one that is waiting.
      sessions.in_wait = false;
    }
    std::lock_guard lock(hold_mu);
    if (hold.held) let_go("the guard failed");
  }

  std::thread thread;
};

SleepGuard::SleepGuard(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

SharedGuard SleepGuard::start(qor_clock::SharedClock clock) {
  return start_with(std::move(clock), std::make_unique<qor_sleep_inhibit::LinuxSleep>(
                                          qor_sleep_inhibit::LinuxSleepConfig::from_environment()));
}

SharedGuard SleepGuard::start_with(qor_clock::SharedClock clock,
                                   std::unique_ptr<PowerSystem> power) {
  if (!clock) clock = qor_clock::SystemClock::shared();
  auto inner = std::make_shared<Inner>(std::move(clock));
  inner->hold.power = std::move(power);
  bool available = false;
  {
    std::lock_guard lock(inner->hold_mu);
    available = inner->hold.power->available();
  }
  if (available) {
    try {
      // The raw pointer stays valid because the destructor joins the thread before `inner_` is
      // released.
      inner->thread = std::thread([raw = inner.get()] {
        ::pthread_setname_np(::pthread_self(), "sleep-guard");
        raw->run();
      });
    } catch (const std::system_error& e) {
      log::warn(kTarget,
                "sleep guard: its thread could not start; the computer may sleep during a backup",
                {log::text("error", e.what())});
    }
  }
  return SharedGuard(new SleepGuard(std::move(inner)));
}

SleepGuard::~SleepGuard() {
  {
    std::lock_guard lock(inner_->wait.mutex());
    // Set under the mutex, so the thread either sees it before it waits or is woken by the raised
    // `signals`. The join then lets `run` drop a held request first.
    inner_->sessions.stopping = true;
    ++inner_->sessions.changes;
    ++inner_->sessions.signals;
  }
  inner_->wait.notify_all();
  if (inner_->thread.joinable()) inner_->thread.join();
}

void SleepGuard::session_opened() {
  {
    std::lock_guard lock(inner_->wait.mutex());
    const MonoTime now = inner_->clock->monotonic();
    // Must come before the new `last_sign`, which would hide the hour-long gap; the new session is
    // then counted from 0.
    inner_->forget_stale(now);
    inner_->sessions.last_sign = now;
    ++inner_->sessions.open;
    ++inner_->sessions.changes;
    ++inner_->sessions.signals;
  }
  inner_->wait.notify_all();
}

void SleepGuard::session_closed() {
  {
    std::lock_guard lock(inner_->wait.mutex());
    const MonoTime now = inner_->clock->monotonic();
    inner_->forget_stale(now);
    // The count may already be 0 when a forgotten session closes late; without the check the
    // unsigned value would wrap.
    if (inner_->sessions.open > 0) --inner_->sessions.open;
    inner_->sessions.last_sign = now;
    ++inner_->sessions.changes;
    ++inner_->sessions.signals;
  }
  inner_->wait.notify_all();
}

void SleepGuard::work() {
  bool wake = false;
  {
    std::lock_guard lock(inner_->wait.mutex());
    const MonoTime now = inner_->clock->monotonic();
    inner_->forget_stale(now);
    inner_->sessions.last_sign = now;
    ++inner_->sessions.changes;
    // Only a thread waiting without limit needs waking. During a timed wait the new `last_sign` is
    // read at the next pass, which keeps frequent notices cheap.
    wake = inner_->sessions.idle_wait;
    if (wake) ++inner_->sessions.signals;
  }
  if (wake) inner_->wait.notify_all();
}

void SleepGuard::on_replica(ReplicaSign sign) {
  switch (sign) {
    case ReplicaSign::opened: session_opened(); break;
    case ReplicaSign::closed: session_closed(); break;
    // Not a sign of data: `last_sign` stays as it is, so such events don't prolong the request.
    case ReplicaSign::flags_only: break;
    case ReplicaSign::transfer: work(); break;
  }
}

SleepGuard::BackupObserver SleepGuard::backup_observer(SharedGuard guard, BackupObserver next) {
  namespace tc = qor_transfer::backup;
  return std::make_shared<const std::function<void(const BackupEvent&)>>(
      [guard = std::move(guard), next = std::move(next)](const BackupEvent& event) {
        if (std::holds_alternative<tc::Opened>(event.what)) {
          guard->session_opened();
        } else if (std::holds_alternative<tc::Closed>(event.what)) {
          guard->session_closed();
        } else {
          // Every other backup event counts as a sign of work.
          guard->work();
        }
        if (next && *next) (*next)(event);
      });
}

PullHold SleepGuard::pull_hold(SharedGuard guard) { return PullHold(std::move(guard)); }

// The flag is shared with the callbacks made by `progress`, so all of them and the destructor
// agree on whether a session was opened.
PullHold::PullHold(SharedGuard guard)
    : guard_(std::move(guard)), opened_(std::make_shared<std::atomic<bool>>(false)) {}

PullHold::~PullHold() {
  // A moved-from hold has no guard and closes nothing.
  if (guard_ && opened_ && opened_->load()) guard_->session_closed();
}

void PullHold::report_data(SleepGuard& guard, std::atomic<bool>& opened) {
  // `exchange` returns the old value, so exactly one report opens the session, even if several
  // arrive at once. A pass that moves no data never opens one, and the destructor then closes
  // none.
  if (!opened.exchange(true)) {
    guard.session_opened();
  } else {
    guard.work();
  }
}

std::uint64_t SleepGuard::open_sessions() const {
  std::lock_guard lock(inner_->wait.mutex());
  return inner_->sessions.open;
}

bool SleepGuard::held() const {
  std::lock_guard lock(inner_->hold_mu);
  return inner_->hold.held;
}

std::uint64_t SleepGuard::passes() const { return inner_->passes.load(); }

bool SleepGuard::has_thread() const { return inner_->thread.joinable(); }

bool SleepGuard::settled(std::chrono::milliseconds cap) const {
  if (!has_thread()) return true;
  std::unique_lock lock(inner_->wait.mutex());
  // Matching `signals` means no wake-up is pending. The deadline is checked too because a test may
  // have moved the clock past it before the thread woke.
  return inner_->settle.wait_for(lock, cap, [&] {
    const auto& s = inner_->sessions;
    if (!s.in_wait || s.signals != s.seen) return false;
    return !s.wait_deadline || *s.wait_deadline > inner_->clock->monotonic();
  });
}

}  // namespace qor_transfer::sleep_guard
