/*
 * Runs a thread that turns folder events into actions for a sink. Starting a watcher builds the
 * shared state, the event facility and the loop, then hands the loop to the thread. The facility's
 * handler puts events into the channel; the loop takes them out in batches, feeds them to the
 * logic, runs the actions that are due and reports each outcome back. The watcher object shares
 * only the stop flag and the channel with the loop, and stopping works through these two.
 */
#include "qor/library/watch/watcher.hpp"

#include <exception>
#include <system_error>

#include "channel.hpp"
#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/thread.hpp"
#include "qor/library/watch/logic.hpp"
#include "system_events.hpp"

namespace qor_library::watch {

namespace fs = std::filesystem;
namespace fe = qor_file_events;

namespace {

// The longest wait for an event, and so roughly how often the logic is polled when none come.
constexpr std::chrono::milliseconds kTurn{500};
// Events taken per turn; the rest wait for the next turn, which follows at
// once.
constexpr std::size_t kBatch = 1024;

// A trailing separator would make every event path differ from the root.
fs::path clean_root(const fs::path& root) {
  fs::path r = root.lexically_normal();
  // "/lib/" has no filename and becomes "/lib"; "/" has no relative part either and stays as it
  // is.
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

}  // namespace

// Held by both the watcher object and its loop, so it lasts until the later of the two lets go;
// the event handler holds it weakly.
struct Watcher::Shared {
  explicit Shared(qor_clock::SharedClock clock) : channel(std::move(clock)) {}
  std::atomic<bool> stop{false};
  detail::EventChannel channel;
};

namespace {

struct Loop {
  std::shared_ptr<Watcher::Shared> shared;
  // Null when unwatched, and after a background watch of the root has failed.
  std::unique_ptr<FolderEvents> events;
  fs::path root;
  // Set only if it differs from root. Event paths are then tried against both.
  std::optional<fs::path> canonical;
  qor_clock::SharedClock clock;
  OwnTest is_own;
  std::shared_ptr<ActionSink> sink;
  bool unwatched = false;
  bool background = false;
  std::uint64_t missing_after_secs = 0;

  bool stopping() const { return shared->stop.load(); }

  bool is_hidden_folder(const std::string& raw) const {
    const fs::path p(raw);
    // The name alone is not enough: "/lib/Anna/.qor" is not the library's own hidden folder when
    // the root is "/lib".
    if (p.filename() != ".qor") return false;
    auto rel = relative_to(p, root);
    if (!rel && canonical) rel = relative_to(p, *canonical);
    return rel && *rel == ".qor";
  }

  void take(WatchLogic& logic, fe::Result item, qor_clock::MonoTime now) {
    if (!item) {
      logic.watch_error(now);
      return;
    }
    const fe::Event& e = *item;
    // Mere reading changes nothing in the library; the end of writing does.
    if (e.kind == fe::Kind::access && e.detail != fe::Detail::closed_after_writing) return;
    // Comes before the rescan check below, so that a new folder is watched even if its event also
    // asks for a rescan.
    if (events && (e.kind == fe::Kind::create ||
                   (e.kind == fe::Kind::modify && e.detail == fe::Detail::rename))) {
      for (const auto& folder : new_top_folder(e.paths, root, canonical)) {
        // Files put in before the watch holds are found by the scan of the
        // folder's own path, which is pending from this event.
        (void)events->watch(folder.native(), fe::Mode::recursive);
      }
    }
    if (e.needs_rescan) {
      logic.watch_error(now);
      return;
    }
    bool hidden_removed = false;
    Paths rel;
    for (const auto& raw : e.paths) {
      if (e.kind == fe::Kind::remove && is_hidden_folder(raw)) hidden_removed = true;
      const fs::path p(raw);
      // Only the path is left out here; removal of the hidden folder has been noted above, whoever
      // caused it.
      if (is_own && is_own(p)) continue;
      auto r = relative_to(p, root);
      if (!r && canonical) r = relative_to(p, *canonical);
      // Paths outside both roots are dropped. The root itself gives an empty path, which the logic
      // skips.
      if (r) rel.push_back(std::move(*r));
    }
    logic.event(rel, hidden_removed, now);
  }

  void run() {
    // In the background case the watches are set here, not in start, so a failure can only be
    // logged and the loop lives on with its rescans.
    if (background && events) {
      if (auto r = watch_main(*events, root); !r) {
        qor_applog::warn(kLog,
                         "the folder could not be watched; changes are found by the next rescan",
                         {qor_applog::display("kind", r.error().code())});
        events.reset();
        shared->channel.close();
      }
    }
    WatchLogic logic;
    logic.schedule.interval =
        unwatched ? RescanSchedule::kUnwatchedInterval : RescanSchedule::kInterval;
    logic.missing_delay = WatchLogic::missing_delay_for(missing_after_secs);
    // Only a watcher started in the background asks for the first whole scan.
    if (!background) logic.schedule.last_rescan = clock->monotonic();

    while (!stopping()) {
      auto turn = shared->channel.receive(kTurn, kBatch);
      const auto now = clock->monotonic();
      for (auto& item : turn.items) take(logic, std::move(item), now);
      // Receiving from a closed, empty channel returns at once, so without this sleep the loop
      // would spin.
      if (turn.items.empty() && turn.closed) {
        if (shared->channel.sleep(kTurn)) break;
      }
      if (stopping()) break;

      logic.renames_waiting(sink->rename_waiting(), clock->monotonic());
      // The clock is read anew for each step because an action may take long. What happens during
      // these actions is picked up in the next turn.
      for (const auto& action : logic.poll(clock->monotonic(), clock->wall_ms())) {
        if (stopping()) break;
        const RunOutcome outcome = sink->run(action);
        logic.ran(action, outcome, clock->monotonic());
      }
    }
    // The facility's reader thread ends with it.
    events.reset();
  }
};

}  // namespace

std::expected<Watcher, IndexError> Watcher::start(WatchParams params) {
  const fs::path root = clean_root(params.root);
  auto clock = params.clock ? params.clock : qor_clock::SystemClock::shared();
  auto shared = std::make_shared<Shared>(clock);

  std::unique_ptr<FolderEvents> events;
  if (!params.unwatched) {
    auto factory = params.events ? params.events : system_folder_events();
    // The handler runs on the facility's thread and only hands over.
    std::weak_ptr<Shared> weak = shared;
    auto made = factory(
        [weak](fe::Result r) {
          // An event that arrives after the shared state is gone is dropped.
          if (auto s = weak.lock()) s->channel.send(std::move(r));
        },
        clock);
    if (!made)
      return std::unexpected(
          IndexError::io("watch", root, folder_events_error(made.error().kind())));
    events = std::move(*made);
    if (!params.background) {
      if (auto r = watch_main(*events, root); !r) {
        return std::unexpected(
            IndexError::io("watch", root, folder_events_error(r.error().kind())));
      }
    }
  } else {
    // Nothing will ever send: the thread relies on its rescans.
    shared->channel.close();
  }

  std::error_code ec;
  std::optional<fs::path> canonical;
  // If the path cannot be resolved, canonical stays unset and events are matched against root
  // alone.
  if (auto c = fs::canonical(root, ec); !ec && c != root) canonical = std::move(c);

  auto loop = std::make_shared<Loop>(Loop{
      .shared = shared,
      .events = std::move(events),
      .root = root,
      .canonical = std::move(canonical),
      .clock = clock,
      .is_own = std::move(params.is_own),
      .sink = std::move(params.sink),
      .unwatched = params.unwatched,
      .background = params.background,
      .missing_after_secs = params.missing_after_secs,
  });
  std::thread thread;
  try {
    thread = qor_async::start_thread("qor-watcher", [loop] {
      // An exception from the loop or the sink ends the watching with a log entry and goes no
      // further; the loop is not started again.
      try {
        loop->run();
      } catch (const std::exception& e) {
        qor_applog::error(kLog, "the folder watcher stopped",
                          {qor_applog::display("why", e.what())});
      } catch (...) {
        qor_applog::error(kLog, "the folder watcher stopped");
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IndexError::io("start thread", "qor-watcher", e.code()));
  }
  return Watcher(std::move(shared), std::move(thread));
}

Watcher::Watcher(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

Watcher::Watcher(Watcher&&) noexcept = default;

Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    // The old thread must be finished first: assigning to a std::thread that is still joinable
    // ends the process.
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() {
  // Null after a move. A second call finds the thread no longer joinable and returns.
  if (shared_) {
    // Set before the channel wakes the loop, so that the loop sees it when it checks.
    shared_->stop = true;
    shared_->channel.stop();
  }
  if (!thread_.joinable()) return;
  // A sink that stops the watcher from inside an action cannot wait for
  // its own thread; the thread ends after that action.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace qor_library::watch
