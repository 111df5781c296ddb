#pragma once
// What every step of one scan shares. The library's scan operation builds
// it; the steps only borrow it, the reading threads all at once, so nothing
// in it changes while a scan runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "qor/clock/clock.hpp"
#include "qor/index/dates/zone.hpp"
#include "qor/index/owners/effective.hpp"
#include "qor/index/qordir/paths.hpp"
#include "qor/index/received/received_log.hpp"
#include "qor/index/received/snapshot.hpp"
#include "qor/index/scan/listing.hpp"

namespace qor_index::scan {

struct ScanContext {
  // `paths.library` is the photo folder every relative path starts from.
  qordir::QorPaths paths;
  folders::EffectiveFolders folders{};
  dates::SharedZone zone{};
  // Relative paths whose next read must be a full read.
  std::unordered_set<std::string> pending_full{};
  // Its wall time is what file times are compared with.
  qor_clock::SharedClock clock{};
  std::uint64_t missing_after_min = 10;
  std::int64_t now_ms = 0;
  // Borrowed; none when the list could not be used.
  received::ReceivedLog* received = nullptr;
  std::optional<received::Snapshot> snapshot{};
  // Reading threads; 0 reads on the calling thread.
  std::size_t threads = 0;
  // The first whole-folder scan after the index was rebuilt.
  bool rebuild = false;
  WalkSeams seams{};

  const std::filesystem::path& root() const { return paths.library; }
};

}  // namespace qor_index::scan
