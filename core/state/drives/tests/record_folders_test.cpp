/*
 * Checks which folders of a volume are taken as holding a family's log: the volume's root and the
 * folders directly in it, when their mirror file names both the asked family and the asked
 * genesis. One volume is laid out with matching, foreign and linked folders, then searched twice,
 * once for a family that is not there.
 */
#include "qor/state/drives/record_folders.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qor_roles::usb::DriveLayout;
using qor_roles::usb::MirrorJson;
using qor_roles::usb_runs::MountInfo;
using qor_state::drives::family_log_folders_on;

TEST(RecordFoldersTest, OnlyThisFamilysFoldersInTheOrderFound) {
  qor_testkit::TempDir dir("qor-drive-record-folders");
  const auto sfs = qor_files::SafeFs::make(qor_clock::ManualClock::shared());
  const auto write = [&](const fs::path& root, std::string family, std::string genesis) {
    MirrorJson m;
    m.family = std::move(family);
    m.genesis = std::move(genesis);
    m.drive = "mdrive";
    m.name = "Stick";
    m.fs = "ext4";
    const DriveLayout layout(root);
    ASSERT_TRUE(layout.ensure(sfs));
    ASSERT_TRUE(sfs.write_json(layout.mirror_json, m));
  };
  const fs::path v = dir.path();
  write(v, "ffamily", "genesis");
  write(v / "B photos", "ffamily", "genesis");
  write(v / "A other", "fother", "genesis");
  // The same family with another genesis: the family's name alone is not enough.
  write(v / "C restarted", "ffamily", "genesis2");
  write(v / "D link target", "ffamily", "genesis");
  // A link to a matching folder is not followed, so that folder is listed once, under its real
  // name.
  fs::create_directory_symlink(v / "D link target", v / "A link");

  MountInfo volume;
  volume.path = v;
  EXPECT_EQ(family_log_folders_on(volume, "ffamily", "genesis"),
            (std::vector<fs::path>{DriveLayout(v).log, DriveLayout(v / "B photos").log,
                                   DriveLayout(v / "D link target").log}));
  EXPECT_TRUE(family_log_folders_on(volume, "fnone", "genesis").empty());
}

}  // namespace
