/*
 * Keeps the state of the drive runs and the replaceable listers behind mutexes, in shared objects
 * that outlive any one UsbMirrors. begin() enters a drive in the running map and hands out a
 * RunGuard; Reporter and cancel() reach the run through that map, finish() records its result, and
 * the guard's destructor takes the entry out. Listers are copied out under their own lock and
 * called after it is released. spawn_reader() runs jobs on detached threads, one for each key and
 * at most kMaxReaders at a time.
 */
#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "qor/roles/usb_runs/usb_mirrors.hpp"

namespace qor_roles::usb_runs {

namespace {

// The cancel flag is shared with the run's guard and atomic, so the run can read it without the
// registry's lock; progress is touched only under that lock.
struct Running {
  std::shared_ptr<std::atomic<bool>> cancel;
  Progress progress;
};

struct WaitKey {
  std::string drive;
  Hash32 photo;
  bool operator==(const WaitKey&) const = default;
};

struct WaitKeyHash {
  std::size_t operator()(const WaitKey& k) const {
    return std::hash<std::string>{}(k.drive) ^ (std::hash<Hash32>{}(k.photo) << 1);
  }
};

}  // namespace

// One mutex covers all the fields. It is not recursive, so a method that holds it must not call
// another that takes it.
struct Inner {
  std::mutex mutex;
  std::vector<std::string> plugged;
  std::unordered_map<std::string, Running> running;
  std::unordered_map<std::string, LastRun> last;
  std::unordered_map<WaitKey, std::uint64_t, WaitKeyHash> fetch_waits;
};

// Ends the run however its scope is left, by an exception too. The last result is not touched, so
// a run that never called finish() leaves the earlier one in place.
RunGuard::~RunGuard() {
  // begin() destroys such an emptied guard while it still holds the mutex, so this must come
  // before the lock.
  if (!inner_) return;  // moved from
  const std::lock_guard lock(inner_->mutex);
  inner_->running.erase(drive_);
}

void RunGuard::finish(const PassReport& report) const {
  const std::lock_guard lock(inner_->mutex);
  // The drive still counts as running after this, until the guard is destroyed.
  inner_->last[drive_] =
      LastRun{qor_roles::usb::outcome_name(report.outcome), report.finished_ms, report.too_large};
}

void Reporter::set_progress(const Progress& progress) const {
  const std::lock_guard lock(inner_->mutex);
  // Looked up rather than inserted: a late report must not bring back an entry, since begin()
  // would then refuse the drive with no guard left to free it.
  if (const auto it = inner_->running.find(drive_); it != inner_->running.end()) {
    it->second.progress = progress;
  }
}

UsbMirrors::UsbMirrors()
    : inner_(std::make_shared<Inner>()),
      usb_(std::make_shared<Guarded<MountLister>>()),
      second_(std::make_shared<Guarded<MountLister>>()),
      disks_(std::make_shared<Guarded<qor_library::volume::PhysicalDisksOf>>()),
      make_lock_(std::make_shared<std::mutex>()),
      read_source_(std::make_shared<Guarded<ReadSource>>()),
      readers_(std::make_shared<Guarded<std::set<std::string>>>()) {
  // A lambda, because system_mounts is overloaded and its bare name would not say which one to
  // store.
  usb_->value = [] { return system_mounts(); };
  second_->value = [] { return system_second_drive_mounts(); };
  disks_->value = [](const std::filesystem::path& p) {
    return qor_library::volume::physical_disks_of(p);
  };
  read_source_->value = ReadSystem{};
}

std::optional<RunGuard> UsbMirrors::begin(const std::string& drive, const Progress& start) const {
  const std::lock_guard lock(inner_->mutex);
  if (inner_->running.contains(drive)) return std::nullopt;
  // A new flag for each run, so that an earlier cancel cannot stop this one.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  inner_->running.emplace(drive, Running{cancel, start});
  return RunGuard(drive, inner_, std::move(cancel));
}

Reporter UsbMirrors::reporter(const std::string& drive) const { return Reporter(drive, inner_); }

bool UsbMirrors::is_running(const std::string& drive) const {
  const std::lock_guard lock(inner_->mutex);
  return inner_->running.contains(drive);
}

std::optional<Progress> UsbMirrors::progress(const std::string& drive) const {
  const std::lock_guard lock(inner_->mutex);
  const auto it = inner_->running.find(drive);
  if (it == inner_->running.end()) return std::nullopt;
  return it->second.progress;
}

std::optional<LastRun> UsbMirrors::last(const std::string& drive) const {
  const std::lock_guard lock(inner_->mutex);
  const auto it = inner_->last.find(drive);
  if (it == inner_->last.end()) return std::nullopt;
  return it->second;
}

void UsbMirrors::cancel(const std::string& drive) const {
  const std::lock_guard lock(inner_->mutex);
  // Only raises the flag; the run has to look at it and stop by itself. With no run there is
  // nothing to mark, and the next run is not affected.
  if (const auto it = inner_->running.find(drive); it != inner_->running.end()) {
    it->second.cancel->store(true);
  }
}

void UsbMirrors::forget(const std::string& drive) const {
  const std::lock_guard lock(inner_->mutex);
  inner_->last.erase(drive);
}

std::vector<std::string> UsbMirrors::note_plugged(const std::vector<std::string>& plugged) const {
  const std::lock_guard lock(inner_->mutex);
  std::vector<std::string> fresh;
  for (const auto& id : plugged) {
    // Compared with the previous call's list only, so a drive that was away for one call counts as
    // new again.
    if (std::ranges::find(inner_->plugged, id) == inner_->plugged.end()) fresh.push_back(id);
  }
  inner_->plugged = plugged;
  return fresh;
}

void UsbMirrors::fetch_failed(const std::string& drive, const Hash32& photo,
                              std::uint64_t until_ms) const {
  const std::lock_guard lock(inner_->mutex);
  // A newer failure of the same photo on the same drive replaces the earlier time.
  inner_->fetch_waits[WaitKey{drive, photo}] = until_ms;
}

bool UsbMirrors::fetch_waits(const std::string& drive, const Hash32& photo,
                             std::uint64_t now_ms) const {
  const std::lock_guard lock(inner_->mutex);
  const auto it = inner_->fetch_waits.find(WaitKey{drive, photo});
  // The end time itself no longer waits: with 1000 stored, 999 gives true and 1000 gives false. A
  // wait that has passed stays in the map until fetch_keep_only() drops it.
  return it != inner_->fetch_waits.end() && now_ms < it->second;
}

void UsbMirrors::fetch_keep_only(const std::unordered_set<Hash32>& missing) const {
  const std::lock_guard lock(inner_->mutex);
  // Only the photo decides, so its waits go on all drives at once; an empty set clears the map.
  std::erase_if(inner_->fetch_waits,
                [&](const auto& entry) { return !missing.contains(entry.first.photo); });
}

std::vector<MountInfo> UsbMirrors::mounts() const {
  MountLister lister;
  {
    const std::lock_guard lock(usb_->mutex);
    lister = usb_->value;
  }
  // Runs on the copy with the lock released, so a slow lister does not hold up set_listers() or
  // other callers.
  return lister();
}

std::vector<MountInfo> UsbMirrors::second_mounts() const {
  MountLister lister;
  {
    const std::lock_guard lock(second_->mutex);
    lister = second_->value;
  }
  return lister();
}

std::optional<std::vector<std::string>> UsbMirrors::disks_of(
    const std::filesystem::path& path) const {
  qor_library::volume::PhysicalDisksOf lister;
  {
    const std::lock_guard lock(disks_->mutex);
    lister = disks_->value;
  }
  return lister(path);
}

std::vector<std::pair<std::string, MountLister>> UsbMirrors::read_listers() const {
  // Lock order: read source, usb lister, second lister.
  const std::lock_guard lock(read_source_->mutex);
  // A reference into the guarded value, good only while the lock is held; what is returned are
  // copies, and no lister is called here.
  const ReadSource& source = read_source_->value;
  if (std::holds_alternative<ReadSystem>(source)) {
    return {{"system", [] { return system_read_mounts(); }}};
  }
  if (const auto* given = std::get_if<ReadExplicit>(&source)) {
    return {{"explicit", given->lister}};
  }
  std::vector<std::pair<std::string, MountLister>> out;
  {
    const std::lock_guard usb(usb_->mutex);
    out.emplace_back("usb", usb_->value);
  }
  {
    const std::lock_guard second(second_->mutex);
    out.emplace_back("second", second_->value);
  }
  return out;
}

void UsbMirrors::set_listers(MountLister usb, MountLister second) const {
  {
    // This lock is released before the second is taken. The two are never held together, so this
    // cannot deadlock with read_listers().
    const std::lock_guard lock(usb_->mutex);
    usb_->value = std::move(usb);
  }
  const std::lock_guard lock(second_->mutex);
  second_->value = std::move(second);
}

void UsbMirrors::set_disks_lister(qor_library::volume::PhysicalDisksOf disks) const {
  const std::lock_guard lock(disks_->mutex);
  disks_->value = std::move(disks);
}

void UsbMirrors::set_read_source(ReadSource source) const {
  const std::lock_guard lock(read_source_->mutex);
  read_source_->value = std::move(source);
}

ReaderStart UsbMirrors::spawn_reader(const std::string& key, std::function<void()> job) const {
  {
    const std::lock_guard lock(readers_->mutex);
    // Tested before the limit, so a busy key answers StillReading even when all places are taken.
    if (readers_->value.contains(key)) return ReaderStart::StillReading;
    if (readers_->value.size() >= kMaxReaders) return ReaderStart::Refused;
    // Claimed under the same lock as the two tests, so two callers cannot both start a reader for
    // one key or go past the limit.
    readers_->value.insert(key);
  }
  // Gives the key back however the job ends.
  struct Done {
    // Shared ownership keeps the set alive for a thread that outlasts the UsbMirrors that started
    // it.
    std::shared_ptr<Guarded<std::set<std::string>>> readers;
    std::string key;
    ~Done() {
      const std::lock_guard lock(readers->mutex);
      readers->value.erase(key);
    }
  };
  try {
    // Done sits behind a shared_ptr because the function object is copied or moved on its way into
    // the thread; a plain Done would free the key each time a temporary copy was destroyed.
    std::thread([done = std::make_shared<Done>(readers_, key), job = std::move(job)] {
      ::pthread_setname_np(::pthread_self(), "qor-collect-read");
      // A reader that fails sends nothing; its receiver gives up on it.
      try {
        // An exception that left the thread's function would end the whole process.
        job();
      } catch (...) {
        return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // The thread's function object, and with it the Done guard, is gone
    // already: the key is free again.
    return ReaderStart::Refused;
  }
  return ReaderStart::Started;
}

}  // namespace qor_roles::usb_runs
