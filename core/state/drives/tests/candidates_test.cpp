/*
 * Checks which volumes are offered as a new backup drive and how each one is described. The
 * fixture feeds hand-made volumes and disk names into UsbMirrors through its setters and puts the
 * library's side into CandidateFacts; the tests then compare the JSON answers of removable_answer
 * and second_drives_answer. The space rule is checked alone through fits, and already_mirror runs
 * against mirror files written to temporary folders. Folder names carry meaning here, since the
 * disk lister derives a volume's disk from the last part of its path.
 */
#include "qor/state/drives/candidates.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/clock/manual_clock.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/diskguard/reserve.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_state::drives;
using qor_library::diskguard::gib;
using qor_library::qordir::DiskGuardSettings;
using qor_record::ids::DriveId;
using qor_roles::usb::DriveLayout;
using qor_roles::usb::MirrorJson;

DriveId drive_id(std::uint8_t n) {
  DriveId id;
  id.bytes.fill(n);
  return id;
}

// The id is the full path, so a test can compare an answer with the id of the volume it listed.
// Space defaults to zero, which is enough where only the folder's content counts, as for
// already_mirror.
MountInfo volume(const fs::path& path, bool internal, std::uint64_t free_bytes = 0,
                 std::uint64_t total_bytes = 0, std::string file_system = "ext4") {
  MountInfo m;
  m.id = path.string();
  m.path = path;
  m.label = path.filename().string();
  m.file_system = std::move(file_system);
  m.free_bytes = free_bytes;
  m.total_bytes = total_bytes;
  m.internal = internal;
  return m;
}

class CandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facts.library_folder = dir.path() / "library";
    fs::create_directories(facts.library_folder);
    facts.family = "ffamily";
    facts.genesis = "genesis";
    facts.needs_bytes = 5;
    // With these settings the reserve on the 100 GiB volumes used below is 1 GiB. As needs_bytes
    // is 5, a volume fits from gib + 5 free bytes on.
    facts.disk_guard = DiskGuardSettings{0.0, 1.0, 0.0};
    // The library's disk is "sda"; every other folder is on a disk of its
    // own name.
    mirrors.set_disks_lister([this](const fs::path& p) -> std::optional<std::vector<std::string>> {
      if (p == facts.library_folder) return std::vector<std::string>{"sda"};
      // Two name patterns depart from that rule: "untold" gives no disk list at all, and a name
      // that starts with "same" gives the library's own disk. A test picks its case by the name of
      // its folder.
      if (p.filename() == "untold") return std::nullopt;
      if (p.filename().string().starts_with("same")) return std::vector<std::string>{"sda"};
      return std::vector<std::string>{p.filename().string()};
    });
  }
  fs::path folder(const std::string& name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  // The genesis matches the one in facts, so only family and drive decide how the folder is
  // judged. A failed ASSERT leaves just this helper: the failure is recorded, but the calling test
  // runs on.
  void write_mirror(const fs::path& root, const std::string& family, const DriveId& drive) {
    MirrorJson m;
    m.family = family;
    m.genesis = "genesis";
    m.drive = drive.text();
    m.name = "Stick";
    m.created_ms = 1700000000000;
    m.created_by = "ddevice";
    m.fs = "ext4";
    const DriveLayout layout(root);
    const auto sfs = qor_files::SafeFs::make(qor_clock::ManualClock::shared());
    ASSERT_TRUE(layout.ensure(sfs));
    ASSERT_TRUE(sfs.write_json(layout.mirror_json, m));
  }
  static std::vector<std::string> ids(const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer.at("items")) out.push_back(item.at("id").get<std::string>());
    return out;
  }

  qor_testkit::TempDir dir{"qor-drive-candidates"};
  UsbMirrors mirrors;
  CandidateFacts facts;
};

// What is free beyond the reserve must cover the need, and below the reserve that room counts as
// zero. So gib + 500 leaves 500 and covers 500, gib + 499 leaves 499 and does not, and 100 free
// bytes leave 0, which still covers a need of 0 but not of 1.
TEST(FitsTest, FreeSpaceLessTheReserveHoldsTheNeed) {
  const DiskGuardSettings one_gib{0.0, 1.0, 0.0};
  struct Case {
    const char* name;
    std::uint64_t free;
    std::uint64_t needs;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"exactly the need above the reserve", gib + 500, 500, true},
      {"one byte short", gib + 499, 500, false},
      {"below the reserve, nothing needed", 100, 0, true},
      {"below the reserve, one byte needed", 100, 1, false},
      {"at the reserve, one byte needed", gib, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fits(c.free, 100 * gib, c.needs, one_gib), c.fits);
  }
}

// Volumes that are not internal come first, and within both groups the items stand as they were
// listed. The network volume and the one at the library folder are dropped. same_b stays while the
// switch is off, although it shares the library's disk, and a volume without room stays too, with
// fits set to false.
TEST_F(CandidatesTest, RemovableListKeepsLegalVolumesUsbFirst) {
  const auto usb_a = volume(folder("usb_a"), false, 3 * gib, 100 * gib);
  const auto fixed_b = volume(folder("same_b"), true, gib + 5, 100 * gib);
  const auto usb_c = volume(folder("usb_c"), false, gib + 4, 100 * gib);
  const auto fixed_d = volume(folder("fixed_d"), true, 0, 100 * gib);
  const auto network = volume(folder("net"), false, 9 * gib, 100 * gib, "network");
  const auto library_disk = volume(facts.library_folder, false, 9 * gib, 100 * gib);
  // The first lister feeds the removable list, the second the second drives. They hold the test's
  // locals by reference, so they may be called only while this test runs.
  mirrors.set_listers(
      [&] { return std::vector{fixed_b, usb_a, network, fixed_d, library_disk, usb_c}; },
      [] { return std::vector<MountInfo>{}; });

  const auto off = removable_answer(mirrors, facts, false);
  EXPECT_EQ(ids(off), (std::vector{usb_a.id, usb_c.id, fixed_b.id, fixed_d.id}));
  const auto& b = off.at("items").at(2);
  // The whole object is compared, so a new or missing key fails here. fits is true because gib + 5
  // less the 1 GiB reserve is exactly the 5 bytes needed.
  EXPECT_EQ(b, (nlohmann::json{{"id", fixed_b.id},
                               {"label", "same_b"},
                               {"file_system", "ext4"},
                               {"free_bytes", gib + 5},
                               {"total_bytes", 100 * gib},
                               {"needs_bytes", 5},
                               {"fits", true},
                               {"already_mirror", false},
                               {"internal", true},
                               {"kind", "fixed_disk"}}));
  EXPECT_EQ(off.at("items").at(0).at("kind"), "removable");
  // usb_c has gib + 4 free: 4 bytes above the reserve, one short of the need.
  EXPECT_EQ(off.at("items").at(1).at("fits"), false);
  EXPECT_EQ(off.at("items").at(3).at("fits"), false);

  // With the switch on the internal volume on the library's disk goes.
  EXPECT_EQ(ids(removable_answer(mirrors, facts, true)),
            (std::vector{usb_a.id, usb_c.id, fixed_d.id}));
}

// Only home passes, and being the system volume does not rule it out. same_x is on the library's
// disk, the disk of untold cannot be told, and net is a network file system.
TEST_F(CandidatesTest, SecondDrivesOnlyWithTheSwitchAndOnOtherDisks) {
  const auto home = [&] {
    auto m = volume(folder("home"), true, 50 * gib, 100 * gib);
    m.system = true;
    return m;
  }();
  const auto same = volume(folder("same_x"), true, 50 * gib, 100 * gib);
  const auto untold = volume(folder("untold"), true, 50 * gib, 100 * gib);
  const auto network = volume(folder("net"), true, 50 * gib, 100 * gib, "network");
  mirrors.set_listers([] { return std::vector<MountInfo>{}; },
                      [&] {
                        return std::vector{home, same, untold, network};
                      });

  const auto off = second_drives_answer(mirrors, facts, false);
  // With the switch off the answer is an error with the plain not-found body, not an empty list.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().body(), R"({"error":{"code":"not_found","message":"not found"}})");

  const auto on = second_drives_answer(mirrors, facts, true);
  ASSERT_TRUE(on);
  ASSERT_EQ(ids(*on), std::vector{home.id});
  EXPECT_FALSE(on->at("items").at(0).contains("internal"));
  EXPECT_FALSE(on->at("items").at(0).contains("kind"));
  // The ten keys of a removable item less internal and kind.
  EXPECT_EQ(on->at("items").at(0).size(), 8u);
}

// A mirror file counts only if its family is ours and its drive is in facts.drives without the
// removed mark, which is the last field of each entry.
TEST_F(CandidatesTest, AlreadyMirrorOnlyForARecordedDriveNotRemoved) {
  const auto kept = drive_id(1), removed = drive_id(2), unknown = drive_id(3);
  facts.drives = {{std::nullopt, "Kept", "ext4", kept, false},
                  {std::nullopt, "Gone", "ext4", removed, true}};
  struct Case {
    const char* name;
    std::string family;
    DriveId drive;
    bool subfolder;
    bool already;
  };
  const std::vector<Case> cases = {
      {"recorded drive at the root", "ffamily", kept, false, true},
      {"recorded drive in a subfolder", "ffamily", kept, true, true},
      {"drive marked removed", "ffamily", removed, false, false},
      {"drive the record does not know", "ffamily", unknown, false, false},
      {"another family's folder", "fother", kept, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so the mirror file of one case cannot be found by the next.
    const auto root = folder("vol" + std::to_string(n++));
    write_mirror(c.subfolder ? root / "Family Photos" : root, c.family, c.drive);
    EXPECT_EQ(already_mirror(volume(root, false), facts), c.already);
  }
  EXPECT_FALSE(already_mirror(volume(folder("empty"), false), facts));
}

}  // namespace
