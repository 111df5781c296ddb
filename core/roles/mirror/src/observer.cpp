// The Photo home's observer of replica serving sessions: who pulls from
// it, how far a Mirror's copy has come, and when each went quiet.

#include <limits>
#include <variant>
#include <vector>

#include "inner.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/roles/mirror/mirrors.hpp"

namespace qor_roles::mirror {

namespace {

namespace ev = qor_transfer::replica::event;
using qor_transfer::replica::ReplicaEvent;
using qor_transfer::replica::ReplicaObserver;

constexpr std::uint64_t kMirrorScope = 1;
constexpr std::string_view kMirrorChanged = "mirror.changed";
constexpr std::string_view kViewerContact = "viewer.contact";

bool viewer_scope(std::uint64_t scope) { return scope == 3 || scope == 4; }

// Turns session events into changes of the shared table of computers, then into saves and bus
// events. The handlers keep one order: change the entry under home_mu, let the lock go, then save
// and publish. Saving under the lock would block on itself when there is no executor, as save
// takes home_mu too.
class Watch {
 public:
  Watch(Mirrors mirrors, std::shared_ptr<Mirrors::Inner> inner,
        std::shared_ptr<qor_api::events::EventBus> bus, qor_clock::SharedClock clock,
        SharedRecord record, LibraryBytes library_bytes, ReplicaObserver next)
      : mirrors_(std::move(mirrors)),
        inner_(std::move(inner)),
        bus_(std::move(bus)),
        clock_(std::move(clock)),
        record_(std::move(record)),
        library_bytes_(std::move(library_bytes)),
        next_(std::move(next)) {}

  // Progress counts only once files have been asked for, so a Mirror that finds nothing to fetch
  // shows no copy in hand. Scopes other than 1, 3 and 4 change nothing on opening or closing.
  // Whichever branch ran, the event then goes on to the next observer, if there is one.
  void on(const ReplicaEvent& e) {
    const std::uint64_t now = clock_->wall_ms();
    if (const auto* o = std::get_if<ev::Opened>(&e)) {
      opened(*o, now);
    } else if (const auto* p = std::get_if<ev::Progress>(&e)) {
      if (p->scope == kMirrorScope && p->counters.asked_files > 0) progress(*p, now);
    } else if (const auto* end = std::get_if<ev::PassEnded>(&e)) {
      pass_ended(*end, now);
    } else if (const auto* c = std::get_if<ev::Closed>(&e)) {
      if (c->scope == kMirrorScope) {
        mirror_closed(c->peer, now);
      } else if (viewer_scope(c->scope)) {
        viewer_closed(c->peer);
      }
    }
    if (next_ && *next_) (*next_)(e);
  }

 private:
  std::optional<Role> role_of(const DeviceId& peer) const {
    return record_.read([&](const auto& r) { return qor_net::family::member_role(r, peer); });
  }

  // A session opened: the entry is made when missing.
  void count_open(const DeviceId& peer, std::uint64_t at) {
    auto home = lock(inner_->home_mu);
    SeenMirror& s = inner_->home.computers[peer];
    // Stops at the maximum, since wrapping to 0 would make a connected computer look as if it had
    // no session.
    if (s.sessions < std::numeric_limits<std::uint32_t>::max()) ++s.sessions;
    s.last_seen_ms = at;
    s.seen_this_run = true;
  }

  // The scope a peer opens with is not enough: the record must give it the matching role, or the
  // session is neither counted nor announced.
  void opened(const ev::Opened& o, std::uint64_t now) {
    if (o.scope == kMirrorScope) {
      if (role_of(o.peer) != Role::mirror) return;
      count_open(o.peer, now);
      mirrors_.save_soon();
      Mirrors::note_session(*bus_, now, o.peer);
    } else if (viewer_scope(o.scope)) {
      if (role_of(o.peer) != Role::viewer) return;
      const std::uint64_t at = clock_->wall_ms();
      count_open(o.peer, at);
      mirrors_.save_soon();
      Mirrors::note_viewer_session(*bus_, at, o.peer);
    }
  }

  // The answer can be out of date as soon as the lock is released, so progress looks the entry up
  // again before changing it.
  bool has_entry(const DeviceId& peer, bool* has_progress = nullptr) {
    auto home = lock(inner_->home_mu);
    const auto it = inner_->home.computers.find(peer);
    if (it == inner_->home.computers.end()) return false;
    if (has_progress != nullptr) *has_progress = it->second.progress.has_value();
    return true;
  }

  // What the Mirror lacks by the record: the library's bytes less those of
  // its last complete copy. Read with no lock of ours held.
  std::optional<std::uint64_t> expected_bytes(const DeviceId& peer) const {
    const auto status = recorded_status(record_, peer);
    if (!status || !library_bytes_) return std::nullopt;
    const auto bytes = library_bytes_();
    if (!bytes) return std::nullopt;
    // With 1000 bytes in the library and 700 in the last copy, 300 are expected. A copy larger
    // than the library gives 0 rather than a wrapped difference.
    return *bytes > status->photos_bytes ? *bytes - status->photos_bytes : 0;
  }

  void progress(const ev::Progress& p, std::uint64_t now) {
    bool tracking = false;
    if (!has_entry(p.peer, &tracking)) return;
    // Worked out between the two locked sections, because it reads the record and the library.
    // Only the first progress of a copy needs it; later ones use the figure kept in the entry, so
    // growth of the library does not move the total midway.
    const auto expected = tracking ? std::nullopt : expected_bytes(p.peer);

    bool was_paused = false, had_progress = false, publish = false;
    CopyProgress c;
    std::uint64_t total = 0;
    {
      auto home = lock(inner_->home_mu);
      const auto it = inner_->home.computers.find(p.peer);
      if (it == inner_->home.computers.end()) return;
      SeenMirror& s = it->second;
      // Files being asked for show that the pull is going ahead, so the pause flag is cleared, and
      // its old value decides below whether to save and announce that.
      was_paused = std::exchange(s.paused_by_guard, false);
      if (!s.progress) s.expected_bytes = expected;
      had_progress = s.progress.has_value();
      c = CopyProgress{p.counters.listed_files, p.counters.listed_bytes, p.counters.asked_files,
                       p.counters.asked_bytes,  p.counters.stored_files, p.counters.stored_bytes};
      s.progress = c;
      total = copy_total(c, s.expected_bytes);
      // Held back only if the last published progress is at most kProgressQuietMs old and bytes
      // are still to come; reaching the total goes out at once. The first event has no earlier
      // time and is therefore published. A clock that stepped back counts as no time passed.
      const bool quiet =
          s.last_progress_ms &&
          (now > *s.last_progress_ms ? now - *s.last_progress_ms : 0) <= kProgressQuietMs &&
          c.stored_bytes < total;
      publish = !quiet;
      // Moved only on publishing. If held-back events moved it too, a steady stream could keep
      // pushing the next one off.
      if (publish) s.last_progress_ms = now;
    }
    // One change event covers both reasons. Only the lifted pause needs a save, as progress is not
    // part of the file.
    if (was_paused) {
      mirrors_.save_soon();
      Mirrors::note_session(*bus_, now, p.peer);
    } else if (!had_progress) {
      Mirrors::note_session(*bus_, now, p.peer);
    }
    if (publish) progress_event(p.peer, now, c.stored_bytes, total);
  }

  void progress_event(const DeviceId& peer, std::uint64_t at, std::uint64_t done,
                      std::uint64_t total) {
    bus_->publish("mirror.progress", capped(at),
                  {{"mirror_id", peer.text()}, {"done_bytes", done}, {"total_bytes", total}});
  }

  void pass_ended(const ev::PassEnded& end, std::uint64_t now) {
    if (role_of(end.peer) != Role::mirror) return;
    bool changed = false;
    {
      auto home = lock(inner_->home_mu);
      const auto it = inner_->home.computers.find(end.peer);
      if (it == inner_->home.computers.end()) return;
      SeenMirror& s = it->second;
      bool paused = s.paused_by_guard;
      // A mass change wins even if the pass also calls itself complete. A pass that ended with
      // neither leaves the flag as it was, so a broken-off pass does not lift a pause.
      if (end.pass_end.mass_change) {
        paused = true;
      } else if (end.pass_end.complete) {
        paused = false;
      }
      changed = paused != s.paused_by_guard;
      s.paused_by_guard = paused;
    }
    if (!changed) return;
    mirrors_.save_soon();
    Mirrors::note_session(*bus_, now, end.peer);
  }

  void mirror_closed(const DeviceId& peer, std::uint64_t now) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last;  // done, total
    {
      auto home = lock(inner_->home_mu);
      const auto it = inner_->home.computers.find(peer);
      if (it == inner_->home.computers.end()) return;
      SeenMirror& s = it->second;
      const std::uint32_t before = s.sessions;
      // With two sessions open, the first close leaves one and keeps the progress; the second
      // leaves none and clears it. A count already at 0 stays there.
      s.sessions = before > 0 ? before - 1 : 0;
      s.last_seen_ms = now;
      s.seen_this_run = true;
      if (before < 2) {
        // The copy in hand ends with its Mirror's last session.
        if (s.progress)
          last = {s.progress->stored_bytes, copy_total(*s.progress, s.expected_bytes)};
        s.progress.reset();
        s.expected_bytes.reset();
        s.last_progress_ms.reset();
      }
    }
    // Sent whatever the quiet interval says, so listeners get the closing figures even if the
    // latest progress was held back.
    if (last) progress_event(peer, now, last->first, last->second);
    mirrors_.save_soon();
    Mirrors::note_session(*bus_, now, peer);
    // The stamp passed on is the one just stored as last_seen_ms; off_check compares the two, and
    // a differing value would silence the check. off_after takes home_mu itself, so this must stay
    // outside the locked block.
    mirrors_.tell_when_off_as(bus_, clock_, peer, now, off_after(), std::string(kMirrorChanged));
  }

  void viewer_closed(const DeviceId& peer) {
    std::uint64_t at = 0;
    {
      auto home = lock(inner_->home_mu);
      const auto it = inner_->home.computers.find(peer);
      if (it == inner_->home.computers.end()) return;
      SeenMirror& s = it->second;
      // Read once and used for the entry, the event and the timer, so that all three agree. Unlike
      // a Mirror's close there are no copy figures to wind up, since progress is tracked for the
      // Mirror scope alone.
      at = clock_->wall_ms();
      if (s.sessions > 0) --s.sessions;
      s.last_seen_ms = at;
      s.seen_this_run = true;
    }
    mirrors_.save_soon();
    Mirrors::note_viewer_session(*bus_, at, peer);
    mirrors_.tell_when_off_as(bus_, clock_, peer, at, off_after(), std::string(kViewerContact));
  }

  std::uint64_t off_after() {
    auto home = lock(inner_->home_mu);
    return inner_->home.off_after_ms;
  }

  Mirrors mirrors_;
  std::shared_ptr<Mirrors::Inner> inner_;
  std::shared_ptr<qor_api::events::EventBus> bus_;
  qor_clock::SharedClock clock_;
  SharedRecord record_;
  LibraryBytes library_bytes_;
  ReplicaObserver next_;
};

}  // namespace

ReplicaObserver Mirrors::watch_sessions(std::shared_ptr<qor_api::events::EventBus> bus,
                                        qor_clock::SharedClock clock, SharedRecord record,
                                        const Library& library, ReplicaObserver next) const {
  // Downgraded so that the observer does not keep the library open.
  return watch_sessions(std::move(bus), std::move(clock), std::move(record),
                        library_bytes_of(library.downgrade()), std::move(next));
}

ReplicaObserver Mirrors::watch_sessions(std::shared_ptr<qor_api::events::EventBus> bus,
                                        qor_clock::SharedClock clock, SharedRecord record,
                                        LibraryBytes library_bytes, ReplicaObserver next) const {
  const std::uint64_t now = clock->wall_ms();
  std::uint64_t off_after = 0;
  {
    auto home = lock(inner_->home_mu);
    // Set by the first observer only. Starting it anew would make live_view answer unknown again
    // for computers it could already call off.
    if (!inner_->home.watch_started_ms) inner_->home.watch_started_ms = now;
    off_after = inner_->home.off_after_ms;
  }
  // Computers only the file remembers: each is told off once the observer
  // has watched long enough, unless it was in contact meanwhile.
  std::vector<std::pair<DeviceId, std::uint64_t>> remembered;
  {
    // Copied out under the lock, so the timers are started with home_mu free. Each waits the full
    // off_after from now, however old the remembered contact is.
    auto home = lock(inner_->home_mu);
    for (const auto& [device, s] : inner_->home.computers) {
      if (s.last_seen_ms && s.sessions == 0 && !s.seen_this_run)
        remembered.emplace_back(device, *s.last_seen_ms);
    }
  }
  for (const auto& [device, last] : remembered)
    tell_when_off_as(bus, clock, device, last, off_after, std::string(kMirrorChanged));

  // The Watch gets a copy of this handle, executor included, so its saves and timers run where
  // this one's would.
  auto watch =
      std::make_shared<Watch>(*this, inner_, std::move(bus), std::move(clock), std::move(record),
                              std::move(library_bytes), std::move(next));
  // The closure shares ownership of the Watch, which therefore lives as long as any copy of the
  // observer.
  return std::make_shared<const std::function<void(const ReplicaEvent&)>>(
      [watch](const ReplicaEvent& e) { watch->on(e); });
}

}  // namespace qor_roles::mirror
