/*
 * Checks how a drive's recorded facts and, when it is plugged in, its live facts become a state
 * word, an age in days, warnings and JSON. The tests build both inputs with `recorded` and `live`,
 * change single fields and pass them to `describe` with a fixed time, an age limit of 14 days and
 * the disk guard settings. An empty live value stands for an unplugged drive.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "qor/roles/usb/status.hpp"

namespace {

using namespace qor_roles::usb;
using nlohmann::ordered_json;

// A fixed present, so the ages below are exact and do not depend on the real clock.
constexpr std::uint64_t kNow = 1'750'000'000'000;
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kGiB = 1ull << 30;

// Without a completion time the status stays unset, which is how a drive that was never fully
// copied looks.
RecordedDrive recorded(std::string fs, std::optional<std::uint64_t> complete_ms) {
  RecordedDrive d;
  d.id.bytes.fill(4);
  d.name = "Stick";
  d.fs = std::move(fs);
  if (complete_ms) d.status = DriveStatus{*complete_ms, 120, 9000, 3};
  return d;
}

// The counts differ from the recorded ones (130 files against 120, 9500 bytes against 9000), so a
// test can tell which source was used.
LiveDrive live() {
  return LiveDrive{.mount = "/media/stick",
                   .trip = std::nullopt,
                   .free_bytes = 1ull << 40,
                   .total_bytes = 2ull << 40,
                   .files = 130,
                   .bytes = 9500,
                   .trash_count = 2,
                   .too_large = 0,
                   .copying = false};
}

// A reserve in percent, a reserve in GiB of which the larger counts, and a warning margin in GiB.
// For the 2 TiB of `live`, 2 % is about 41 GiB, so the warning starts below about 66 GiB, far
// under its 1 TiB free.
const qor_library::qordir::DiskGuardSettings kGuard{2.0, 10.0, 25.0};

TEST(DriveStatus, StateWords) {
  // Ages are cut to whole days: 14 days 23 hours is still 14 and within the limit, while 15 days
  // is the first age past it.
  const std::uint64_t day14h23 = kNow - 14 * kDayMs - 23 * kHourMs;
  const std::uint64_t day15 = kNow - 15 * kDayMs;
  auto copying = live();
  copying.copying = true;
  // Built from the copying drive so that both conditions hold at once and the trip has to win.
  auto tripped = copying;
  tripped.trip = guard::Trip{.at_ms = 1, .changed_files = 5, .files_total = 10, .examples = {}};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> complete;
    std::optional<LiveDrive> live;
    const char* state;
    std::optional<std::uint64_t> age;
  };
  // The rows fix an order of precedence: a guard trip, then a running copy, then a missing or old
  // copy, and only then whether the drive is plugged in. A completion time after the present must
  // give age 0; a plain unsigned subtraction would wrap to a huge number of days.
  const Case cases[] = {
      {"never copied, unplugged", std::nullopt, std::nullopt, "first_copy_needed", std::nullopt},
      {"never copied, plugged", std::nullopt, live(), "first_copy_needed", std::nullopt},
      {"never copied, copying", std::nullopt, copying, "copying", std::nullopt},
      {"14 days 23 hours, unplugged", day14h23, std::nullopt, "not_plugged_in", 14},
      {"14 days 23 hours, plugged", day14h23, live(), "up_to_date", 14},
      {"15 days, unplugged", day15, std::nullopt, "old", 15},
      {"15 days, plugged", day15, live(), "old", 15},
      {"15 days, copying", day15, copying, "copying", 15},
      {"a trip beats a running copy", day15, tripped, "paused_by_guard", 15},
      {"completed in the future", kNow + kDayMs, live(), "up_to_date", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = describe(recorded("ext4", c.complete), c.live, kNow, 14, kGuard);
    EXPECT_EQ(view.state, c.state);
    EXPECT_EQ(view.age_days, c.age);
    const auto j = view.to_json();
    EXPECT_EQ(j["state"], c.state);
    // Both keys must exist and hold null. Reading an absent key of a const nlohmann object is
    // undefined, so leaving them out would not do.
    if (!c.complete) {
      EXPECT_TRUE(j["last_complete_ms"].is_null());
      EXPECT_TRUE(j["age_days"].is_null());
    }
  }
}

TEST(DriveStatus, UnpluggedAndPluggedJson) {
  // Unplugged, the counts come from the last complete copy, while mount and sizes are null because
  // nobody can measure them now.
  const auto unplugged = describe(recorded("ext4", kNow - kDayMs), std::nullopt, kNow, 14, kGuard);
  const ordered_json want = {
      {"id", unplugged.id},
      {"kind", "usb"},
      {"name", "Stick"},
      {"mount", nullptr},
      {"plugged_in", false},
      {"state", "not_plugged_in"},
      {"last_complete_ms", kNow - kDayMs},
      {"age_days", 1},
      {"photo_count", 120},
      {"photos_bytes", 9000},
      {"trash_count", 0},
      {"free_bytes", nullptr},
      {"total_bytes", nullptr},
      {"file_system", "ext4"},
      {"warnings", ordered_json::array()},
  };
  // Comparing the text also pins the order of the keys, since `ordered_json` writes them as they
  // were inserted.
  EXPECT_EQ(unplugged.to_json().dump(), want.dump());

  const auto plugged =
      describe(recorded("ext4", kNow - kDayMs), live(), kNow, 14, kGuard).to_json();
  EXPECT_EQ(plugged["mount"], "/media/stick");
  EXPECT_EQ(plugged["photo_count"], 130);
  EXPECT_EQ(plugged["photos_bytes"], 9500);
  EXPECT_EQ(plugged["trash_count"], 2);
  EXPECT_EQ(plugged["free_bytes"], 1ull << 40);
  EXPECT_EQ(plugged["total_bytes"], 2ull << 40);
}

TEST(DriveStatus, Warnings) {
  // A 100 GiB drive keeps 10 GiB (more than 2 %) and warns 25 GiB above it.
  const std::uint64_t total = 100 * kGiB;
  // Reserve plus margin, 10 + 25 GiB. One byte less free warns, exactly this much does not.
  const std::uint64_t edge = 35 * kGiB;
  auto sized = [&](std::uint64_t t, std::uint64_t free, std::uint64_t too_large) {
    auto l = live();
    l.total_bytes = t;
    l.free_bytes = free;
    l.too_large = too_large;
    return l;
  };
  // 1e30 GiB does not fit in 64 bits, so the threshold has to stop at the largest number. The row
  // with one byte less than that free must then still warn.
  const auto huge = qor_library::qordir::DiskGuardSettings{0.0, 1e30, 1e30};
  struct Case {
    const char* name;
    std::string fs;
    std::optional<LiveDrive> live;
    qor_library::qordir::DiskGuardSettings guard;
    std::string warnings;
  };
  // The 4 GB warning needs fat32, a plugged drive and a count above 0; exfat with the same 3 files
  // does not get it. A file system word that is not known is treated like one without album
  // folders, and a total of 0 gives no warning about space.
  const Case cases[] = {
      {"fat32 with 3 too large", "fat32", sized(total, total, 3), kGuard,
       R"([{"code":"fat32_4gb_limit","too_large_count":3},"no_album_folders"])"},
      {"fat32 unplugged", "fat32", std::nullopt, kGuard, R"(["no_album_folders"])"},
      {"fat32 none too large", "fat32", sized(total, total, 0), kGuard, R"(["no_album_folders"])"},
      {"exfat", "exfat", sized(total, total, 3), kGuard, R"(["no_album_folders"])"},
      {"an unknown word", "zfs", std::nullopt, kGuard, R"(["no_album_folders"])"},
      {"apfs", "apfs", sized(total, total, 3), kGuard, "[]"},
      {"total 0", "ext4", sized(0, 0, 0), kGuard, "[]"},
      {"one byte below reserve and margin", "ext4", sized(total, edge - 1, 0), kGuard,
       R"(["drive_almost_full"])"},
      {"exactly at reserve and margin", "ext4", sized(total, edge, 0), kGuard, "[]"},
      {"a margin past the largest number", "ext4",
       sized(total, std::numeric_limits<std::uint64_t>::max() - 1, 0), huge,
       R"(["drive_almost_full"])"},
      {"a negative margin counts as 0", "ext4", sized(total, 10 * kGiB, 0),
       qor_library::qordir::DiskGuardSettings{2.0, 10.0, -5.0}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = describe(recorded(c.fs, kNow), c.live, kNow, 14, c.guard).to_json();
    EXPECT_EQ(j["warnings"].dump(), c.warnings);
  }
}

}  // namespace
