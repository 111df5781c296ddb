/*
 * Tracks which computers pull copies from this one, when each was last in touch and how far its
 * copy has come, and keeps the last contact and pause flag in a CBOR file between runs. A Mirrors
 * value is a handle onto one shared Inner, so its copies see the same state and differ at most in
 * their executor. Nothing is written until load or load_from has set the store. Separate mutexes
 * guard the live state, the store and the table of computers; where the last two are held
 * together, store_mu is taken before home_mu.
 */
#include "qor/roles/mirror/mirrors.hpp"

#include <algorithm>
#include <vector>

#include "inner.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/blocking.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/files/read_whole.hpp"
#include "qor/roles/seen/mirror_seen.hpp"

namespace qor_roles::mirror {

namespace {

constexpr std::string_view kTarget = "qor_api::computer_mirror";

// Plain unsigned subtraction would wrap to a huge number when the clock has stepped back, and a
// fresh contact would look ancient. Here since(8, 5) is 3 and since(5, 8) is 0.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Parameters are taken by value because the coroutine runs detached and outlives the call that
// started it. The stamp last_ms names the contact being waited on: if the entry is gone, has a
// session open or carries another stamp by the time the sleep ends, the timer is out of date and
// publishes nothing.
qor_async::asio::awaitable<void> off_check(std::shared_ptr<Mirrors::Inner> inner,
                                           std::shared_ptr<qor_api::events::EventBus> bus,
                                           qor_clock::SharedClock clock, DeviceId device,
                                           std::uint64_t last_ms, qor_clock::MonoTime due,
                                           std::string type) {
  co_await qor_async::sleep_until(clock, due);
  {
    // Locked only after the sleep, so the mutex is not held across a suspension, and released
    // before the publish below.
    auto home = lock(inner->home_mu);
    const auto it = inner->home.computers.find(device);
    if (it == inner->home.computers.end() || it->second.sessions > 0 ||
        it->second.last_seen_ms != last_ms) {
      co_return;
    }
  }
  const char* key = type == "viewer.contact" ? "viewer_id" : "mirror_id";
  bus->publish(type, capped(clock->wall_ms()), {{key, device.text()}});
}

}  // namespace

// Expected bytes can lower the listed figure but the result does not drop below what was asked
// for. With 1000 bytes listed, 300 expected and 50 asked the total is 300; once 400 have been
// asked for it is 400.
std::uint64_t copy_total(const CopyProgress& p, std::optional<std::uint64_t> expected_bytes) {
  const std::uint64_t listed =
      expected_bytes ? std::min(*expected_bytes, p.listed_bytes) : p.listed_bytes;
  return std::max(p.asked_bytes, listed);
}

// Captures only a weak handle, so holding the function does not keep the library open. Each call
// upgrades it anew and gives nullopt when the library is closed or its totals cannot be read.
LibraryBytes library_bytes_of(qor_library::core::WeakLibrary library) {
  return [library = std::move(library)]() -> std::optional<std::uint64_t> {
    auto open = library.upgrade();
    if (!open) return std::nullopt;
    auto totals = open->photo_totals();
    if (!totals) return std::nullopt;
    return totals->bytes;
  };
}

void publish(const MirrorEnv& env) {
  env.bus->publish("mirror.changed", capped(env.clock->wall_ms()),
                   {{"state", env.mirrors.live().state}});
}

Mirrors::Mirrors(std::optional<qor_async::asio::any_io_executor> runtime)
    : inner_(std::make_shared<Inner>()), runtime_(std::move(runtime)) {}

Mirrors Mirrors::on(qor_async::asio::any_io_executor runtime) const {
  Mirrors copy = *this;
  copy.runtime_ = std::move(runtime);
  return copy;
}

// The change runs while live_mu is held, so a callback that used set(), live() or clear() on the
// same state would ask for that lock again.
void Mirrors::set(const std::function<void(Live&)>& change) const {
  auto live = lock(inner_->live_mu);
  change(inner_->live);
}

Live Mirrors::live() const {
  auto live = lock(inner_->live_mu);
  return inner_->live;
}

qor_async::Notify Mirrors::wake() const { return inner_->wake; }

void Mirrors::load(const Library& library, std::uint64_t now_ms) const {
  load_from(library.paths().cache / kSeenFileName, library.safe_fs(), now_ms);
}

// The file is read before a lock is taken, and a missing or undecodable one counts as an empty
// list. Entries with no session and no contact in this run are dropped first, so what an earlier
// load left behind does not mix with the new file.
void Mirrors::load_from(std::filesystem::path file, qor_files::SafeFs writer,
                        std::uint64_t now_ms) const {
  const auto remembered =
      qor_roles::seen::from_cbor(qor_files::read_whole(file).value_or(std::vector<std::uint8_t>{}))
          .value_or(std::vector<qor_roles::seen::Seen>{});
  // Held until the new store is in place: a save running at the same time waits, and so cannot
  // write the merged entries to the previous path.
  auto store = lock(inner_->store_mu);
  {
    auto home = lock(inner_->home_mu);
    auto& computers = inner_->home.computers;
    std::erase_if(computers, [](const auto& kv) {
      return kv.second.sessions == 0 && !kv.second.seen_this_run;
    });
    for (const auto& r : remembered) {
      SeenMirror& e = computers[r.device];
      // What was seen in this run outranks the file, so the remembered flag is taken only for
      // entries without contact so far.
      if (!e.seen_this_run) e.paused_by_guard = r.flag;
      // A contact in the future is a clock that was wrong; it is not believed.
      if (!e.last_seen_ms && r.last_seen_ms <= now_ms) e.last_seen_ms = r.last_seen_ms;
    }
  }
  inner_->store = SeenStore{std::move(file), std::move(writer)};
}

// Holding store_mu from snapshot to write makes saves run one after another, so an older snapshot
// cannot overwrite a newer one. home_mu covers only the copying, which keeps session events from
// waiting on the disk.
void Mirrors::save() const {
  auto store = lock(inner_->store_mu);
  if (!inner_->store) return;
  std::vector<qor_roles::seen::Seen> entries;
  {
    auto home = lock(inner_->home_mu);
    for (const auto& [device, e] : inner_->home.computers) {
      // An entry without a contact time is left out, and its pause flag with it.
      if (e.last_seen_ms) entries.push_back({device, *e.last_seen_ms, e.paused_by_guard});
    }
  }
  const auto bytes = qor_roles::seen::to_cbor(entries);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = inner_->store->writer.write_replace(inner_->store->path, text); !written) {
    qor_applog::warn(kTarget, "mirrors-seen.cbor could not be written",
                     {qor_applog::display("error", written.error().message())});
  }
}

// Without an executor the save happens right here and takes store_mu and home_mu, so callers must
// hold neither.
void Mirrors::save_soon() const {
  if (!runtime_) {
    save();
    return;
  }
  // The job holds no executor: the pool may drop it after the runtime ends.
  Mirrors plain = *this;
  plain.runtime_.reset();
  qor_async::blocking_pool_of(*runtime_).submit([plain = std::move(plain)] { plain.save(); });
}

void Mirrors::clear() const {
  {
    auto live = lock(inner_->live_mu);
    inner_->live = Live{};
  }
  // Same order as in load_from and save; the reverse could deadlock against them. With the store
  // gone, a save still queued in the pool finds nothing to write to.
  auto store = lock(inner_->store_mu);
  inner_->store.reset();
  auto home = lock(inner_->home_mu);
  inner_->home.computers.clear();
}

void Mirrors::forget(const DeviceId& device) const {
  bool had = false;
  {
    auto home = lock(inner_->home_mu);
    had = inner_->home.computers.erase(device) > 0;
  }
  if (had) save_soon();
}

std::optional<std::uint64_t> Mirrors::last_seen(const DeviceId& device) const {
  auto home = lock(inner_->home_mu);
  const auto it = inner_->home.computers.find(device);
  if (it == inner_->home.computers.end()) return std::nullopt;
  return it->second.last_seen_ms;
}

std::optional<SeenMirror> Mirrors::entry(const DeviceId& device) const {
  auto home = lock(inner_->home_mu);
  const auto it = inner_->home.computers.find(device);
  if (it == inner_->home.computers.end()) return std::nullopt;
  return it->second;
}

// An empty online means not known. A computer last seen at 100000 with off_after_ms 60000 is
// online up to and including 160000; from 160001 it is off, provided it was in contact this run or
// the watch itself has lasted longer than off_after_ms. Until then a computer known only from the
// file stays unknown, since its contact may simply have gone unobserved.
SeenView Mirrors::live_view(const DeviceId& device, std::uint64_t now_ms) const {
  auto home = lock(inner_->home_mu);
  const HomeSeen& h = inner_->home;
  const bool watched_long =
      h.watch_started_ms && since(now_ms, *h.watch_started_ms) > h.off_after_ms;
  const auto off_or_unknown = watched_long ? std::optional<bool>(false) : std::nullopt;
  SeenView v;
  const auto it = h.computers.find(device);
  if (it == h.computers.end()) {
    v.online = off_or_unknown;
    return v;
  }
  const SeenMirror& e = it->second;
  if (e.sessions > 0) {
    v.online = true;
  } else if (!e.last_seen_ms) {
    v.online = off_or_unknown;
  } else if (since(now_ms, *e.last_seen_ms) <= h.off_after_ms) {
    v.online = true;
  } else if (e.seen_this_run || watched_long) {
    v.online = false;
    v.off_since_ms = e.last_seen_ms;
  }
  v.progress = e.progress;
  v.paused_by_guard = e.paused_by_guard;
  if (e.progress) v.total_bytes = copy_total(*e.progress, e.expected_bytes);
  return v;
}

qor_transfer::replica::PathProbe Mirrors::path_probe() const {
  using qor_net::codes::PathClass;
  return std::make_shared<const std::function<PathClass(const DeviceId&, PathClass)>>(
      [](const DeviceId&, PathClass measured) { return measured; });
}

void Mirrors::note_session(qor_api::events::EventBus& bus, std::uint64_t at_ms,
                           const DeviceId& device) {
  bus.publish("mirror.changed", capped(at_ms), {{"mirror_id", device.text()}});
}

void Mirrors::note_viewer_session(qor_api::events::EventBus& bus, std::uint64_t at_ms,
                                  const DeviceId& device) {
  bus.publish("viewer.contact", capped(at_ms), {{"viewer_id", device.text()}});
}

void Mirrors::tell_when_off_as(std::shared_ptr<qor_api::events::EventBus> bus,
                               qor_clock::SharedClock clock, const DeviceId& device,
                               std::uint64_t last_ms, std::uint64_t wait_ms,
                               std::string type) const {
  if (!runtime_) return;
  // The slack lets the check fall after the moment live_view turns to off, which needs strictly
  // more than off_after_ms. A sum that would overflow stops at the maximum, as wrapping would turn
  // a very long wait into a short one.
  const std::uint64_t total = wait_ms > std::numeric_limits<std::uint64_t>::max() - kOffCheckSlackMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : wait_ms + kOffCheckSlackMs;
  // Counted from now, not from when the task first runs; a wait beyond what
  // nanoseconds hold simply never ends.
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  const auto due =
      clock->monotonic().saturating_add(std::chrono::milliseconds(std::min(total, kMaxMs)));
  // Detached, so nobody awaits the result; the shared pointers passed in keep the state and the
  // bus alive until the check has run.
  qor_async::spawn(*runtime_, off_check(inner_, std::move(bus), std::move(clock), device, last_ms,
                                        due, std::move(type)))
      .detach();
}

}  // namespace qor_roles::mirror
