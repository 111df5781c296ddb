// The drive branch of the root log collection. Reader threads put their
// messages on a queue under a mutex and wake the branch; the branch starts
// readers, takes messages and receives entries on the async runtime.
#include "qor/state/engine/root_collect.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/state/engine/recovery_key.hpp"

namespace qor_state::root_collect {

namespace {

namespace fs = std::filesystem;
using qor_roles::usb_runs::MountInfo;
using qor_roles::usb_runs::ReaderStart;

constexpr std::string_view kDrivesNotAsked =
    "the family drives of this computer could not all be looked at in time (too many drive reads "
    "are stuck); nothing was changed, try again when the drives answer";

struct Drives {
  std::vector<MountInfo> list;
};
struct Entries {
  std::vector<std::vector<std::uint8_t>> raw;
};
// Counts a reader out: exactly one comes for each job that ran, whether or not it found something.
struct Done {};
using Message = std::variant<Drives, Entries, Done>;

// What reader threads hand the branch. It outlives the collection: a
// reader left running after the deadline still has somewhere to post.
struct Mailbox {
  std::mutex mu;
  std::deque<Message> items;
  qor_async::Notify wake;

  // The message is queued before the wake, so a branch that wakes finds it. The lock is released
  // first, so the woken side does not run straight into it.
  void post(Message m) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(m));
    }
    wake.notify_one();
  }
  // Empties the whole queue in one swap, so readers are held up only briefly while the branch
  // works through the batch.
  std::deque<Message> take() {
    std::lock_guard lock(mu);
    return std::exchange(items, {});
  }
};

// Sends `done` however the job ends, a throw included.
struct DoneOnExit {
  std::shared_ptr<Mailbox> box;
  // Runs after the last post of the job, so `Done` stands behind that reader's drives and entries
  // in the queue. Once the branch has counted it, nothing more of that reader is to come.
  ~DoneOnExit() { box->post(Done{}); }
};

}  // namespace

std::vector<fs::path> family_log_folders_on(const fs::path& drive_root, std::string_view family,
                                            std::string_view genesis) {
  std::vector<fs::path> out;
  // Family and genesis must both match; a mirror of another family on the same drive is passed
  // over.
  for (const auto& [layout, doc] : qor_roles::usb::find_mirror_folders(drive_root)) {
    if (doc.family == family && doc.genesis == genesis) out.push_back(layout.log);
  }
  return out;
}

// Each turn starts what can be started, lists first and then drives, checks for the end, and works
// through the messages. Lists yield drives, drives yield entries, and the loop ends when no work
// is left or the deadline has come. `waiting`, `queued`, `seen` and `outstanding` are touched by
// this coroutine alone and need no lock.
boost::asio::awaitable<DriveResult> collect_root_from_drives(DriveInputs in) {
  DriveResult result;
  const auto family = qor_record::ids::FamilyId::from_str(in.family);
  // A family text that does not parse gives the empty result: no reader is started and nothing
  // counts as not asked.
  if (!family) co_return result;
  FolderFinder finder = in.finder ? in.finder : FolderFinder(family_log_folders_on);

  auto box = std::make_shared<Mailbox>();
  auto waiting = in.mirrors.read_listers();
  std::deque<MountInfo> queued;
  // Drive ids already queued in this collection. Two lists may name the same drive, and it is read
  // once.
  std::set<std::string> seen;
  // Readers started whose `Done` has not been taken yet.
  std::size_t outstanding = 0;

  // Raises the counter that the computers' branch watches, once for each message with drives or
  // entries.
  auto raise = [&] {
    if (in.progress) in.progress->send_modify([](std::uint64_t& n) { ++n; });
  };

  for (;;) {
    // Listers not yet started.
    for (auto it = waiting.begin(); it != waiting.end();) {
      // The job owns copies of all it uses, because it may run on after this coroutine has
      // returned. An empty lister posts an empty list.
      auto job = [box, lister = it->second] {
        DoneOnExit done{box};
        box->post(Drives{lister ? lister() : std::vector<MountInfo>{}});
      };
      const auto started = in.mirrors.spawn_reader("list:" + it->first, std::move(job));
      // No reader to be had now: the list stays in `waiting` and is tried again next turn. If it
      // is still there at the end it counts as not asked.
      if (started == ReaderStart::Refused) {
        ++it;
        continue;
      }
      // An earlier call's reader of the same name is still busy. Trying again is not worth the
      // wait, so the entry is dropped and the result marked unfinished; it does not count as not
      // asked.
      if (started == ReaderStart::StillReading) {
        qor_applog::info(kTarget,
                         "collect before a root write: a list of drives is still stuck from an "
                         "earlier call; passed over",
                         {qor_applog::text("list", it->first)});
        result.unfinished = true;
      } else {
        ++outstanding;
      }
      it = waiting.erase(it);
    }
    // Drives not yet read.
    for (auto it = queued.begin(); it != queued.end();) {
      // Captured by value for the same reason as the list job, `fam` as the parsed id and
      // `family_text` as the text the finder compares.
      auto job = [box, finder, root = it->path, family_text = in.family, genesis = in.genesis,
                  fam = *family, author = in.root] {
        DoneOnExit done{box};
        for (const auto& folder : finder(root, family_text, genesis)) {
          // A folder that yields no log is skipped without a message; the others on the drive are
          // still read.
          if (auto raw = recovery_key::root_log_on(folder, fam, author)) {
            box->post(Entries{std::move(*raw)});
          }
        }
      };
      // The prefix keeps a drive and a list with the same id apart, so one is not taken for the
      // other's stuck reader.
      const auto started = in.mirrors.spawn_reader("drive:" + it->id, std::move(job));
      if (started == ReaderStart::Refused) {
        ++it;
        continue;
      }
      if (started == ReaderStart::StillReading) {
        qor_applog::info(kTarget,
                         "collect before a root write: a drive is still stuck from an earlier "
                         "call; passed over",
                         {qor_applog::text("drive", it->id)});
        result.unfinished = true;
      } else {
        ++outstanding;
      }
      it = queued.erase(it);
    }

    // All three must hold: a list still being read has left `waiting` but may yet add drives to
    // `queued`.
    if (waiting.empty() && queued.empty() && outstanding == 0) break;
    const auto now = in.clock->monotonic();
    if (now >= in.deadline) break;

    auto messages = box->take();
    if (messages.empty()) {
      // The sleep is cut to `kSlice` because a refused reader sends no wake when a place becomes
      // free; the next turn has to ask again. It never goes past the deadline.
      const auto until = std::min(in.deadline, now.saturating_add(kSlice));
      auto woken = box->wake.notified();
      auto slept = qor_async::sleep_until(in.clock, until);
      (void)co_await qor_async::select(std::move(woken), std::move(slept));
      messages = box->take();
    }
    for (auto& message : messages) {
      if (auto* drives = std::get_if<Drives>(&message)) {
        for (auto& drive : drives->list) {
          // `insert` reports true only for a new id. If two lists give drives A, B and B, C, then
          // A, B and C are queued, B once.
          if (seen.insert(drive.id).second) queued.push_back(std::move(drive));
        }
        raise();
      } else if (auto* entries = std::get_if<Entries>(&message)) {
        // Entries go into the record here on the branch, not on the reader threads. Only those
        // reported as stored are counted, not all that were sent.
        const auto report =
            in.record.receive(in.root, entries->raw, std::nullopt, in.clock->wall_ms());
        result.drive_entries += report.stored.size();
        raise();
      } else {
        // Lowered once for each started reader, matching the two places above that raise it.
        --outstanding;
      }
    }
  }

  // Lists and drives are counted together: one list and two drives that never got a reader give 3.
  // The drives behind such a list are unknown, so the true number may be higher.
  result.drives_not_asked = waiting.size() + queued.size();
  // Readers still running are left alone; their later posts go to the shared mailbox, which nobody
  // reads any more.
  if (outstanding > 0) {
    result.unfinished = true;
    qor_applog::info(
        kTarget, "collect before a root write: a drive did not finish in time",
        {qor_applog::num("wait_ms", static_cast<std::uint64_t>(kCollectLimit.count()))});
  }
  co_return result;
}

boost::asio::awaitable<std::expected<void, qor_api::errors::ApiError>> collect_root_log_on(
    std::shared_ptr<EngineState> state, std::optional<qor_net::node::Node> node,
    qor_net::shared::SharedRecord record, std::optional<qor_library::core::Library> library,
    qor_record::ids::DeviceId root) {
  const auto clock = state->config().clock;
  // Taken before either branch starts, so the time for drives also runs while the computers are
  // being asked.
  const auto deadline = clock->monotonic().saturating_add(kCollectLimit);
  auto [progress, watched] = qor_async::watch::channel<std::uint64_t>(0);
  auto shared_progress =
      std::make_shared<qor_async::watch::Sender<std::uint64_t>>(std::move(progress));

  // Family and genesis start empty and are filled in below when there is a library. The last
  // field, the finder, stays empty too, which selects `family_log_folders_on`.
  DriveInputs drives{state->usb_mirrors(), record, {}, {}, root, deadline, clock,
                     shared_progress,      {}};
  if (library) {
    drives.family = library->family_info().family;
    drives.genesis = library->family_info().genesis;
  }
  // The drive branch runs beside the computers' branch.
  auto drive_task = qor_async::spawn(co_await boost::asio::this_coro::executor,
                                     collect_root_from_drives(std::move(drives)));
  // The drive branch holds the only sender now: once it ended, the
  // computers' branch stops waiting for more of its progress.
  shared_progress.reset();
  qor_net::collect::CollectReport computers;
  // Without a node no computer is asked, and the report keeps its default values for the log line
  // below.
  if (node) {
    auto asked = node->collect_from_computers_while(kCollectLimit, std::move(watched));
    computers = co_await std::move(asked);
  }
  // Joined only after the computers' branch, as both run at once and the log line needs both
  // results.
  auto joined = co_await drive_task.join();
  const DriveResult from_drives = joined ? *joined : DriveResult{};

  qor_applog::info(
      kTarget, "collected the root log before a root write",
      {qor_applog::num("drive_entries", from_drives.drive_entries),
       qor_applog::flag("drives_unfinished", from_drives.unfinished),
       qor_applog::num("drives_not_asked", from_drives.drives_not_asked),
       qor_applog::num("computers", computers.computers.size()),
       qor_applog::num("reached", computers.reached.size()),
       qor_applog::num("not_reached", computers.not_reached.size()),
       qor_applog::num("entries", computers.entries), qor_applog::num("forks", computers.forks)});
  // Only drives or lists that never got a reader stop the root write. A drive that was asked but
  // is slow or stuck, and computers that were not reached, show up in the log alone. So
  // `drives_unfinished` with 0 not asked still lets the write go on.
  if (from_drives.drives_not_asked > 0) {
    co_return std::unexpected(qor_api::errors::ApiError::not_reachable(kDrivesNotAsked));
  }
  co_return std::expected<void, qor_api::errors::ApiError>{};
}

}  // namespace qor_state::root_collect
