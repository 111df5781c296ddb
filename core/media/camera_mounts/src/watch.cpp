/*
 * Repeats the card search on a thread of its own, once at start and then every kPassEvery on the
 * given clock, until the watch is stopped or the sink is gone. Each run_pass reads the mount
 * table, asks changes for the actions and hands them to the sink. The thread and the Watch share
 * ownership of Shared, while Known belongs to the thread alone and needs no lock.
 */
#include <atomic>
#include <thread>

#include "qor/applog/event.hpp"
#include "qor/async/thread.hpp"
#include "qor/clock/wait.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/media/camera_mounts/watch.hpp"

namespace qor_media::camera_mounts {
namespace {

constexpr std::string_view kTarget = "qor_api::camera_mounts";

}  // namespace

struct Watch::Shared {
  explicit Shared(qor_clock::SharedClock clock) : wake(std::move(clock)) {}
  qor_clock::ClockWait wake;
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> passes{0};
  std::thread thread;
};

bool run_pass(Known& known, const std::weak_ptr<Sink>& weak, const Environment& env) {
  std::optional<fs::path> home;
  {
    // The sink is held just long enough to ask for the home, so the slower file system work below
    // does not keep it alive.
    auto sink = weak.lock();
    if (!sink) return false;
    home = sink->home_path();
  }
  const auto table = env.mount_table ? env.mount_table() : std::nullopt;
  // An unreadable table lists nothing: every card counts as gone until the
  // table can be read again.
  const auto volumes = table ? list_linux_volumes(*table, env.roots) : std::vector<Volume>{};
  const auto actions = changes(known, volumes, home, env);
  if (actions.empty()) return true;

  // Known has already changed by now, but a lost sink ends the thread and the map with it.
  auto sink = weak.lock();
  if (!sink) return false;
  for (const auto& a : actions) {
    if (a.kind == Action::Kind::Detach) {
      sink->detach(a.connection);
      continue;
    }
    qor_applog::info(kTarget, "a volume with a DCIM folder was found",
                     {qor_applog::flag("removable", true)});
    auto card =
        qor_media::camera::FolderCard(a.path, a.connection, qor_media::camera::StorageKind::Card)
            .with_tags(qor_media::camera_cable::mount_tags(a.path, env.cable));
    sink->attach(std::make_shared<const qor_media::camera::FolderCard>(std::move(card)));
  }
  return true;
}

std::shared_ptr<Watch> Watch::start(std::weak_ptr<Sink> sink, Environment env,
                                    qor_clock::SharedClock clock) {
  auto shared = std::make_shared<Shared>(std::move(clock));
  try {
    shared->thread = qor_async::start_thread(
        "camera-mounts", [self = shared, sink = std::move(sink), env = std::move(env)] {
          Shared* raw = self.get();
          Known known;
          for (;;) {
            if (raw->stopped.load()) return;
            const bool alive = run_pass(known, sink, env);
            raw->passes.fetch_add(1);
            {
              // Tests wait for a pass by the count: tell them it moved.
              std::lock_guard barrier(raw->wake.mutex());
            }
            raw->wake.notify_all();
            if (!alive) return;
            std::unique_lock lock(raw->wake.mutex());
            // True means stopped; false means the time ran out and the next pass is due.
            if (raw->wake.wait_for(lock, kPassEvery, [&] { return raw->stopped.load(); })) return;
          }
        });
  } catch (const std::system_error& e) {
    qor_applog::warn(kTarget, "the look for memory cards could not start",
                     {qor_applog::text("error", e.what())});
    return nullptr;
  }
  return std::shared_ptr<Watch>(new Watch(std::move(shared)));
}

void Watch::stop() {
  {
    // Setting the flag under the mutex keeps it from falling between the thread's check and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(shared_->wake.mutex());
    shared_->stopped.store(true);
  }
  shared_->wake.notify_all();
}

std::uint64_t Watch::passes() const { return shared_->passes.load(); }

// A thread cannot join itself, so on its own thread the handle is detached; the thread's copy of
// the Shared pointer keeps the state valid until it returns.
Watch::~Watch() {
  stop();
  if (!shared_->thread.joinable()) return;
  // The last holder of the engine may be the watch's own thread.
  if (shared_->thread.get_id() == std::this_thread::get_id()) {
    shared_->thread.detach();
  } else {
    shared_->thread.join();
  }
}

}  // namespace qor_media::camera_mounts
