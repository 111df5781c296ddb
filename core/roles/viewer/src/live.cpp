/*
 * Keeps the state that the Viewer's round and its on-demand fetches share. Copies of a ViewerLive
 * point at one Inner, so a change through one is seen through all. The record and the table of
 * fetch locks have a mutex each, and neither is held while taking the other. A fetch takes its
 * photo's lock with fetch_lock, lets go of it, and then calls fetch_done so that the table does
 * not grow.
 */
#include "qor/roles/viewer/live.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace qor_roles::viewer {

struct ViewerLive::Inner {
  struct Fetching {
    std::mutex mu;
    std::unordered_map<Hash32, std::shared_ptr<qor_async::Semaphore>> locks;
  };
  Fetching fetching;
  std::mutex viewer_lock;
  struct Guarded {
    std::mutex mu;
    Live record;
  };
  Guarded live;
  qor_async::Notify wake;
  // Five minutes between rounds when all is well, and one minute after trouble.
  std::uint64_t settled_wait_ms = 300'000;
  std::uint64_t retry_wait_ms = 60'000;
};

ViewerLive::ViewerLive() : inner_(std::make_shared<Inner>()) {}

// The change runs under the record's mutex, which is not recursive: it must be short and must not
// call set, live or clear on this object.
void ViewerLive::set(const std::function<void(Live&)>& change) const {
  std::lock_guard lock(inner_->live.mu);
  change(inner_->live.record);
}

Live ViewerLive::live() const {
  std::lock_guard lock(inner_->live.mu);
  return inner_->live.record;
}

void ViewerLive::clear() const {
  {
    std::lock_guard lock(inner_->live.mu);
    inner_->live.record = Live{};
  }
  // The locks go after the record's mutex is let go: no one holds both.
  decltype(Inner::Fetching::locks) dropped;
  {
    std::lock_guard lock(inner_->fetching.mu);
    dropped.swap(inner_->fetching.locks);
  }
}

std::shared_ptr<qor_async::Semaphore> ViewerLive::fetch_lock(const Hash32& hash) const {
  std::lock_guard lock(inner_->fetching.mu);
  auto& entry = inner_->fetching.locks[hash];
  if (!entry) entry = std::make_shared<qor_async::Semaphore>(1);
  return entry;
}

// A count of 1 means that only the table holds the semaphore. The caller must drop its own pointer
// first, or the entry stays; a waiting fetch holds one too, which keeps the entry for it.
void ViewerLive::fetch_done(const Hash32& hash) const {
  std::lock_guard lock(inner_->fetching.mu);
  const auto it = inner_->fetching.locks.find(hash);
  if (it != inner_->fetching.locks.end() && it->second.use_count() <= 1)
    inner_->fetching.locks.erase(it);
}

std::size_t ViewerLive::fetch_locks() const {
  std::lock_guard lock(inner_->fetching.mu);
  return inner_->fetching.locks.size();
}

std::mutex& ViewerLive::viewer_lock() const { return inner_->viewer_lock; }

qor_async::Notify ViewerLive::wake() const { return inner_->wake; }

std::chrono::milliseconds ViewerLive::wait_after(bool trouble) const {
  const std::uint64_t ms = trouble ? inner_->retry_wait_ms : inner_->settled_wait_ms;
  return std::chrono::milliseconds(ms);
}

// Capped before the cast, so a clock value above the signed maximum does not turn negative.
std::int64_t now_i64(const qor_clock::Clock& clock) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(clock.wall_ms(), most));
}

std::shared_ptr<ViewerEngine> engine_of(const ViewerEnv& env) {
  return env.engine ? env.engine() : nullptr;
}

void publish(const ViewerEnv& env) {
  env.bus->publish(kViewerChanged, now_i64(*env.clock), {{"state", env.live.live().state}});
}

}  // namespace qor_roles::viewer
