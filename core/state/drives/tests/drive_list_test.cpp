/*
 * Checks three helpers that fill in a drive's entry in the drive list: its space figures, the
 * count of files skipped as too large, and the keys that tell its kind. The first two choose
 * between sources of different rank. The third also saves and recalls the kind on disk, so the
 * calls in its test build on each other and must keep their order.
 */
#include "qor/state/drives/drive_list.hpp"

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/state/drives/drive_files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_state::drives;
using qor_library::diskguard::Space;

// Answers for one folder only; every other read fails as statvfs would.
class OneFolderSpace final : public SpaceSource {
 public:
  OneFolderSpace(fs::path folder, Space space) : folder_(std::move(folder)), space_(space) {}
  std::string debug() const override { return "OneFolderSpace"; }
  std::expected<Space, std::error_code> space(const fs::path& path) const override {
    if (path == folder_) return space_;
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }

 private:
  fs::path folder_;
  Space space_;
};

// Space takes the total first and VolumeSpace the free bytes first, so {1000, 300} is expected
// back as {300, 1000}. A failed read falls back to the volume's own 100 and 900.
TEST(DriveListTest, SpaceOfTheMirrorFolderElseOfTheListing) {
  const OneFolderSpace space("/media/stick/Photos", Space{1000, 300});
  MountInfo volume;
  volume.total_bytes = 900;
  volume.free_bytes = 100;
  EXPECT_EQ(drive_space(space, "/media/stick/Photos", volume), (VolumeSpace{300, 1000}));
  EXPECT_EQ(drive_space(space, "/media/gone/Photos", volume), (VolumeSpace{100, 900}));
}

// The last run wins with its own count, 3, even where the pass says 7. Without a run the pass
// counts only on fat32; on exfat the same pass gives 0.
TEST(DriveListTest, TooLargeCountFromTheLastRunElseAFat32Pass) {
  LastPass pass;
  pass.skipped = 7;
  const LastRun run{"complete", 1, 3};
  struct Case {
    const char* name;
    std::optional<LastRun> last;
    std::string fs;
    std::optional<LastPass> pass;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"last run here wins", run, "fat32", pass, 3},
      {"fat32 pass on the drive", std::nullopt, "fat32", pass, 7},
      {"other file systems skip nothing", std::nullopt, "exfat", pass, 0},
      {"no pass yet", std::nullopt, "fat32", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(too_large_count(c.last, c.fs, c.pass), c.count);
  }
}

TEST(DriveListTest, KindKeysRememberedWhilePluggedAndShownWhileNot) {
  qor_testkit::TempDir dir("qor-drive-list");
  const fs::path folder = dir.path() / "drives";
  const auto sfs = SafeFs::make(qor_clock::ManualClock::shared());
  // No list means the switch is off and drive_kind is left out. With a list, a drive that is
  // missing from it is shown as usb_drive.
  const std::optional<std::vector<std::string>> switch_off;
  const std::optional<std::vector<std::string>> tags = std::vector<std::string>{"mSecond"};

  nlohmann::json never_seen = nlohmann::json::object();
  // Neither plugged in nor remembered: no key is added, rather than a guessed false.
  add_drive_kind_keys(never_seen, sfs, folder, "mA", std::nullopt, switch_off);
  EXPECT_EQ(never_seen, nlohmann::json::object());

  nlohmann::json plugged = nlohmann::json::object();
  add_drive_kind_keys(plugged, sfs, folder, "mA", true, switch_off);
  EXPECT_EQ(plugged, (nlohmann::json{{"internal", true}}));

  nlohmann::json unplugged = nlohmann::json::object();
  // The true comes from the file that the call before this one saved.
  add_drive_kind_keys(unplugged, sfs, folder, "mA", std::nullopt, tags);
  EXPECT_EQ(unplugged, (nlohmann::json{{"internal", true}, {"drive_kind", "usb_drive"}}));

  nlohmann::json second = nlohmann::json::object();
  add_drive_kind_keys(second, sfs, folder, "mSecond", false, tags);
  EXPECT_EQ(second, (nlohmann::json{{"internal", false}, {"drive_kind", "second_drive"}}));
  EXPECT_EQ(recalled_internal(folder, "mSecond"), false);
}

}  // namespace
