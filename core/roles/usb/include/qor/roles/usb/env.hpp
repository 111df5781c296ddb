#pragma once
// What every drive operation of one engine shares: the file writer with its
// own-change record, the clock, the local-time offset, the free-space
// source and the settings taken from the Photo home.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "qor/clock/clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/library/qordir/settings.hpp"

namespace qor_roles::usb::env {

// Minutes east of UTC at an instant (ms since the epoch).
using OffsetFn = std::function<std::int32_t(std::int64_t ms)>;

// The system zone's offset at that instant.
std::int32_t system_offset_min(std::int64_t ms);

struct Env {
  qor_files::SafeFs fs;
  qor_clock::SharedClock clock;
  OffsetFn offset = system_offset_min;
  qor_library::diskguard::SharedSpaceSource free_space{};
  qor_library::qordir::DiskGuardSettings disk_guard{};
  std::uint64_t trash_days = 30;
  bool set_file_times = true;
  // For tests: called with a copy's staged file on the drive just before it
  // is read back; empty in the program.
  std::function<void(const std::filesystem::path& staged)> before_read_back{};

  std::uint64_t now_ms() const { return clock->wall_ms(); }
};

// The local calendar day (days since 1970-01-01) of an instant.
std::int64_t local_day(std::uint64_t ms, const OffsetFn& offset);

}  // namespace qor_roles::usb::env
