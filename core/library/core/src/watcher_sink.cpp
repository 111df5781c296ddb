// The folder watcher on an open library, and the sink that turns its
// actions into scans.

#include <limits>
#include <variant>

#include "inner.hpp"
#include "qor/library/core/sink.hpp"
#include "scan_parts.hpp"

namespace qor_library::core {

namespace {

// Stops at the largest value instead of wrapping: 5 minutes give 300 seconds, while anything above
// a sixtieth of the maximum gives the maximum. A wrapped product could make a huge setting a very
// short wait.
std::uint64_t missing_after_secs(std::uint64_t minutes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return minutes > kMax / 60 ? kMax : minutes * 60;
}

}  // namespace

std::expected<qor_library::watch::Watcher, IndexError> Library::watcher(bool on_network_volume,
                                                                        bool scan_at_start) const {
  std::shared_ptr<qor_files::OwnChanges> own = inner_->own_changes;
  qor_library::watch::WatchParams params;
  params.root = inner_->config.photo_folder;
  params.unwatched = on_network_volume;
  params.missing_after_secs = missing_after_secs(inner_->settings.missing_after_min);
  params.background = scan_at_start;
  params.clock = inner_->config.clock;
  // The lambda holds its own shared pointer, so the record of own changes lives as long as the
  // watcher may ask. Without such a record no path counts as the library's own.
  params.is_own = [own](const std::filesystem::path& path) { return own && own->is_own(path); };
  params.sink = std::make_shared<Sink>(*this);
  return qor_library::watch::Watcher::start(std::move(params));
}

std::expected<qor_library::watch::Watcher, IndexError> Library::start_watcher_and_scan(
    bool on_network_volume) const {
  return watcher(on_network_volume, true);
}

// Runs one action to its end and reports what the watcher must follow up. Only a complete scan
// sets `ran`; the other actions, and a scan that failed or broke off, return an outcome left at
// its defaults.
qor_library::watch::RunOutcome Sink::run(const qor_library::watch::Action& action) {
  // Taken before the scan starts and from the library's own clock, so that files_gone_since(began)
  // covers rows marked during the whole scan.
  const std::int64_t began = wall_now_ms(*library_.clock());
  Result<qor_library::scan::ScanReport> report = qor_library::scan::ScanReport{};
  if (std::holds_alternative<qor_library::watch::Rescan>(action)) {
    report = library_.scan(qor_library::scan::Scope::all());
  } else if (const auto* some = std::get_if<qor_library::watch::Scan>(&action)) {
    report = library_.scan(qor_library::scan::Scope::of(some->paths));
  } else if (std::holds_alternative<qor_library::watch::HiddenFolderGone>(action)) {
    return {};
  } else {
    // Every action that is neither a scan nor a vanished hidden folder ends here and retries the
    // folder renames.
    library_.retry_folder_renames();
    return {};
  }
  // Nothing is passed on from an incomplete scan, not even the gone or deferred files it did
  // count.
  if (!report || report->incomplete) return {};

  qor_library::watch::RunOutcome outcome;
  outcome.ran = true;
  if (report->gone != 0) {
    // Only what this scan found gone: rows gone before it began keep their
    // own earlier recheck.
    auto rows = library_.with_index(
        [&](qor_library::index::Index& ix) { return ix.files_gone_since(began); });
    if (rows) {
      for (const qor_library::index::FileRow& row : *rows) {
        // The watcher speaks the names as the disk spells them.
        if (row.disk_name) {
          outcome.gone.emplace_back(std::string(row.disk_name->begin(), row.disk_name->end()));
        } else {
          outcome.gone.emplace_back(row.rel_path);
        }
      }
    }
  }
  for (const qor_library::scan::Deferred& d : report->deferred) outcome.deferred.push_back(d.path);
  return outcome;
}

bool Sink::rename_waiting() { return library_.rename_waiting(); }

}  // namespace qor_library::core
