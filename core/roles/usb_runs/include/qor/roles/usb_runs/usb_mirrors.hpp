#pragma once
// The registry of USB Mirror drive work on this computer, kept in memory
// only: a restart forgets every run and counts every plugged drive as new.
// A copy of `UsbMirrors` shares all of its state.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "qor/library/volume/volume.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/usb/mirror.hpp"

namespace qor_roles::usb_runs {

using qor_record::ids::Hash32;
using qor_roles::usb::PassReport;
using qor_roles::usb::Progress;

// The most reader threads in flight at once.
inline constexpr std::size_t kMaxReaders = 32;
// How long a photo that failed to come back from a drive is not asked of it
// again.
inline constexpr std::uint64_t kFetchWaitMs = 600'000;

struct MountInfo {
  std::string id;
  std::filesystem::path path;
  std::string label;
  std::string file_system = "other";
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool system = false;
  bool internal = false;

  bool operator==(const MountInfo&) const = default;
};

using MountLister = std::function<std::vector<MountInfo>()>;

// USB drives and internal drives other than the system one; never a
// network drive.
std::vector<MountInfo> system_mounts(const qor_library::volume::Environment& env);
std::vector<MountInfo> system_mounts();
// Every internal drive, the system drive too.
std::vector<MountInfo> system_second_drive_mounts(const qor_library::volume::Environment& env);
std::vector<MountInfo> system_second_drive_mounts();
// The system's two listers, with the drives mounted at `usb` taken for USB
// drives (a loop-mounted image standing in for a plugged one).
std::pair<MountLister, MountLister> system_listers_with_usb(std::vector<std::filesystem::path> usb);
// Every root a family record folder may be read from, without sizes.
std::vector<MountInfo> system_read_mounts(const qor_library::volume::Environment& env);
std::vector<MountInfo> system_read_mounts();

// Which listers find the drives whose record folders are read.
struct ReadSystem {};
struct ReadListers {};
struct ReadExplicit {
  MountLister lister;
};
using ReadSource = std::variant<ReadSystem, ReadListers, ReadExplicit>;

enum class ReaderStart : std::uint8_t { Started, StillReading, Refused };

struct LastRun {
  std::string_view outcome;
  std::uint64_t finished_ms = 0;
  std::uint64_t too_large = 0;
  bool operator==(const LastRun&) const = default;
};

struct Inner;

// The one run of a drive; the run ends when this is dropped.
class RunGuard {
 public:
  RunGuard(RunGuard&&) noexcept = default;
  // Assigning over a live guard would leave its run registered forever.
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  // Records how the run ended; a run that failed with an error is not
  // finished and leaves the earlier last run.
  void finish(const PassReport& report) const;
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }
  const std::string& drive() const { return drive_; }

 private:
  friend class UsbMirrors;
  RunGuard(std::string drive, std::shared_ptr<Inner> inner, std::shared_ptr<std::atomic<bool>> c)
      : drive_(std::move(drive)), inner_(std::move(inner)), cancel_(std::move(c)) {}
  std::string drive_;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// Writes the progress of one drive's run while it is registered.
class Reporter {
 public:
  void set_progress(const Progress& progress) const;

 private:
  friend class UsbMirrors;
  Reporter(std::string drive, std::shared_ptr<Inner> inner)
      : drive_(std::move(drive)), inner_(std::move(inner)) {}
  std::string drive_;
  std::shared_ptr<Inner> inner_;
};

class UsbMirrors {
 public:
  UsbMirrors();

  std::optional<RunGuard> begin(const std::string& drive, const Progress& start) const;
  Reporter reporter(const std::string& drive) const;
  bool is_running(const std::string& drive) const;
  std::optional<Progress> progress(const std::string& drive) const;
  std::optional<LastRun> last(const std::string& drive) const;
  void cancel(const std::string& drive) const;
  void forget(const std::string& drive) const;

  // The ids of `plugged` that were not given last time, in their order.
  std::vector<std::string> note_plugged(const std::vector<std::string>& plugged) const;

  void fetch_failed(const std::string& drive, const Hash32& photo, std::uint64_t until_ms) const;
  bool fetch_waits(const std::string& drive, const Hash32& photo, std::uint64_t now_ms) const;
  void fetch_keep_only(const std::unordered_set<Hash32>& missing) const;

  std::vector<MountInfo> mounts() const;
  std::vector<MountInfo> second_mounts() const;
  std::optional<std::vector<std::string>> disks_of(const std::filesystem::path& path) const;
  std::vector<std::pair<std::string, MountLister>> read_listers() const;

  void set_listers(MountLister usb, MountLister second) const;
  void set_disks_lister(qor_library::volume::PhysicalDisksOf disks) const;
  void set_read_source(ReadSource source) const;

  // Held for the whole of making a drive folder a Mirror.
  std::mutex& make_lock() const { return *make_lock_; }

  // Runs `job` on a detached thread of its own: at most one per key and at
  // most kMaxReaders in all. Never waits for a reader that hangs.
  ReaderStart spawn_reader(const std::string& key, std::function<void()> job) const;

 private:
  template <class T>
  struct Guarded {
    std::mutex mutex;
    T value;
  };
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<Guarded<MountLister>> usb_;
  std::shared_ptr<Guarded<MountLister>> second_;
  std::shared_ptr<Guarded<qor_library::volume::PhysicalDisksOf>> disks_;
  std::shared_ptr<std::mutex> make_lock_;
  std::shared_ptr<Guarded<ReadSource>> read_source_;
  std::shared_ptr<Guarded<std::set<std::string>>> readers_;
};

}  // namespace qor_roles::usb_runs
