#pragma once
// The folder watcher of one library: a thread, "qor-watcher", that turns
// folder events into scans of the changed paths, rechecks files still being
// written, and rescans the whole library at start, after a wake and every
// few hours (every hour when the folder cannot be watched, as on a network
// volume).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/file_events/watcher.hpp"
#include "qor/files/error.hpp"
#include "qor/library/watch/action.hpp"

namespace qor_library::watch {

using qor_files::error::IndexError;

// The event facility as the watcher uses it, so that tests can stand in for
// the kernel's.
class FolderEvents {
 public:
  virtual ~FolderEvents() = default;
  virtual std::expected<void, qor_file_events::Error> watch(std::string_view path,
                                                            qor_file_events::Mode mode) = 0;
};

// Makes the facility with a handler that receives every event or error.
using FolderEventsFactory =
    std::function<std::expected<std::unique_ptr<FolderEvents>, qor_file_events::Error>(
        qor_file_events::Handler, qor_clock::SharedClock)>;

// The kernel's facility (inotify).
FolderEventsFactory system_folder_events();

// True when the library itself changed the path lately (`OwnChanges::is_own`).
using OwnTest = std::function<bool(const std::filesystem::path&)>;

struct WatchParams {
  std::filesystem::path root;
  // The folder lies where changes cannot be watched: rescans only.
  bool unwatched = false;
  // The library's `missing_after_min` in seconds.
  std::uint64_t missing_after_secs = 600;
  // Register the watches on the watcher's thread, so that start returns at
  // once; the first poll then asks for a full scan.
  bool background = true;
  qor_clock::SharedClock clock{};
  OwnTest is_own{};
  std::shared_ptr<ActionSink> sink{};
  // The kernel's facility when empty.
  FolderEventsFactory events{};
};

class Watcher {
 public:
  // Fails with `IndexError` Io "watch" when the facility cannot be made, or
  // (not in the background) the folder cannot be watched; Io "start thread"
  // when the thread cannot be started.
  static std::expected<Watcher, IndexError> start(WatchParams params);

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  // Ends the thread and waits for it: within one turn of the thread, or
  // once the action it is running returns.
  void stop();

  struct Shared;

 private:
  Watcher(std::shared_ptr<Shared> shared, std::thread thread);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Watches the library folder itself (for new and removed top-level
// entries) and each top-level folder recursively. Fails only when the
// library folder cannot be watched.
std::expected<void, qor_file_events::Error> watch_main(FolderEvents& events,
                                                       const std::filesystem::path& root);

// The top-level folders to watch recursively: folders by their own type
// (links are not followed), not the hidden folder, sorted.
std::vector<std::filesystem::path> folders_to_watch(const std::filesystem::path& root);

// The event paths that are new top-level folders: directly in the root (or
// its canonical form), not the hidden folder, and folders now.
std::vector<std::filesystem::path> new_top_folder(
    const std::vector<std::string>& event_paths, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& canonical);

// `path` relative to `root`, compared component by component; nullopt when
// it does not lie under `root` (the root itself gives an empty path).
std::optional<std::filesystem::path> relative_to(const std::filesystem::path& path,
                                                 const std::filesystem::path& root);

}  // namespace qor_library::watch
