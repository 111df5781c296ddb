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
#include "qor/library/incoming/received_log.hpp"
#include "qor/library/incoming/snapshot.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/media/metadata/zone.hpp"

namespace qor_library::scan {

struct ScanContext {
  // `paths.library` is the photo folder every relative path starts from.
  qor_library::qordir::QorPaths paths;
  qor_library::owners::EffectiveFolders folders{};
  qor_media::metadata::SharedZone zone{};
  // Relative paths whose next read must be a full read.
  std::unordered_set<std::string> pending_full{};
  // Its wall time is what file times are compared with.
  qor_clock::SharedClock clock{};
  std::uint64_t missing_after_min = 10;
  std::int64_t now_ms = 0;
  // Borrowed; none when the list could not be used.
  qor_library::incoming::ReceivedLog* received = nullptr;
  std::optional<qor_library::incoming::Snapshot> snapshot{};
  // Reading threads; 0 reads on the calling thread.
  std::size_t threads = 0;
  // The first whole-folder scan after the index was rebuilt.
  bool rebuild = false;
  WalkSeams seams{};

  const std::filesystem::path& root() const { return paths.library; }
};

}  // namespace qor_library::scan
