/*
 * Checks the lookups that lead from a mount or device number to a block device, and from there to
 * its whole disks, USB connection, udev properties and label. The fixture builds a small sysfs
 * tree in a temporary folder and the tests pass its root to the functions, so the machine's real
 * devices play no part. Udev files and by-label links are written into the same temporary folder
 * by the tests that need them.
 */
#include "qor/volumes/block_devices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "qor/testkit/temp_dir.hpp"
#include "sysfs_tree.hpp"

namespace {

using namespace qor_volumes;
using volumes_test::SysfsTree;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// gtest makes a new fixture for each test, so devices added or folders removed in one do not reach
// the next. dir must stay declared before tree, whose folder is built inside it.
class BlockDevices : public ::testing::Test {
 protected:
  void SetUp() override { tree.add_sample_machine(); }
  qor_testkit::TempDir dir{"qor-volumes"};
  SysfsTree tree{dir.path() / "sys"};
};

TEST_F(BlockDevices, NamesByDeviceNumber) {
  EXPECT_EQ(block_device_name(tree.root(), {8, 17}), "sdb1");
  EXPECT_EQ(block_device_name(tree.root(), {254, 0}), "dm-0");
  EXPECT_FALSE(block_device_name(tree.root(), {8, 99}));
}

TEST_F(BlockDevices, WholeDisksAndUsb) {
  struct Case {
    const char* name;
    std::optional<Names> disks;
    bool usb;
  };
  // Partitions resolve to their parent disk, and stacked devices go through their slaves: dm-0
  // leads to nvme0n1p3 and so to nvme0n1, while md0 leads to sda1 and sdb1 and so to two disks. A
  // stack counts as USB only if every disk under it does.
  const Case cases[] = {
      {"sdb1", Names{"sdb"}, true},            // a USB stick's partition
      {"sdb", Names{"sdb"}, true},             // the stick as a whole
      {"nvme0n1p2", Names{"nvme0n1"}, false},  // NVMe
      {"dm-0", Names{"nvme0n1"}, false},       // LUKS on nvme0n1p3
      {"md0", Names{"sda", "sdb"}, false},     // RAID over a SATA and a USB disk: not all USB
      {"loop0", Names{"loop0"}, false},        // a disk image is never USB
      {"loop0p1", Names{"loop0"}, false},
      {"dm-1", Names{"loop0"}, false},  // device-mapper over a loop device
      {"zram0", Names{"zram0"}, false},
      {"dm-2", Names{"sdd"}, true},  // LUKS on a USB stick
      {"nosuch", std::nullopt, false},
      {"../sys", std::nullopt, false},  // not a kernel name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_disks_of(tree.root(), c.name), c.disks) << c.name;
    EXPECT_EQ(is_on_usb(tree.root(), c.name), c.usb) << c.name;
  }
}

// dm-7 and dm-8 are each other's slave, so following slaves without a guard would never end. The
// expected answer is empty, not a partial list.
TEST_F(BlockDevices, AStackThatLoopsGivesNothing) {
  tree.add("virtual/block/dm-7", {254, 7});
  tree.add("virtual/block/dm-8", {254, 8});
  tree.stack("dm-7", "dm-8");
  tree.stack("dm-8", "dm-7");
  EXPECT_FALSE(whole_disks_of(tree.root(), "dm-7"));
  EXPECT_FALSE(is_on_usb(tree.root(), "dm-7"));
}

TEST_F(BlockDevices, AnUnreadableTreeGivesNothing) {
  const fs::path missing = dir.path() / "no-sys";
  EXPECT_FALSE(block_device_name(missing, {8, 17}));
  EXPECT_FALSE(whole_disks_of(missing, "sdb1"));
  EXPECT_FALSE(is_on_usb(missing, "sdb1"));
  // A slaves folder that cannot be listed is not taken for "no slaves".
  fs::remove_all(tree.root() / "devices/virtual/block/dm-0/slaves");
  std::ofstream(tree.root() / "devices/virtual/block/dm-0/slaves") << "not a folder";
  EXPECT_FALSE(whole_disks_of(tree.root(), "dm-0"));
}

Mount mount_of(DeviceNumber device, std::string source) {
  Mount m;
  m.device = device;
  m.source = std::move(source);
  return m;
}

TEST_F(BlockDevices, TheDeviceUnderAMount) {
  const Mount ext4 = mount_of({259, 2}, "/dev/nvme0n1p2");
  EXPECT_EQ(block_device_of(tree.root(), ext4), "nvme0n1p2");
  // btrfs gives an anonymous number; its source names the device.
  const Mount btrfs = mount_of({0, 45}, "/dev/sdb1");
  EXPECT_EQ(block_device_of(tree.root(), btrfs), "sdb1");
  const Mount tmpfs = mount_of({0, 30}, "tmpfs");
  EXPECT_FALSE(block_device_of(tree.root(), tmpfs));
  const Mount nfs = mount_of({0, 50}, "server:/export");
  EXPECT_FALSE(block_device_of(tree.root(), nfs));
  const Mount escape = mount_of({0, 51}, "/dev/..");
  EXPECT_FALSE(block_device_of(tree.root(), escape));
}

TEST_F(BlockDevices, UdevProperties) {
  const fs::path udev = dir.path() / "udev";
  fs::create_directories(udev);
  // ID_FS_TYPE_OLD comes first so that a match on the beginning of the key alone would return x
  // instead of ntfs.
  std::ofstream(udev / "b8:49") << "S:disk/by-label/Photos\nE:ID_FS_TYPE_OLD=x\nE:ID_FS_TYPE=ntfs\n"
                                   "E:ID_FS_LABEL=Photos\n";
  EXPECT_EQ(udev_property(udev, {8, 49}, "ID_FS_TYPE"), "ntfs");
  EXPECT_EQ(udev_property(udev, {8, 49}, "ID_FS_LABEL"), "Photos");
  EXPECT_FALSE(udev_property(udev, {8, 49}, "ID_FS_UUID"));
  EXPECT_FALSE(udev_property(udev, {8, 50}, "ID_FS_TYPE"));

  // The _ENC values win over the plain ones and are decoded, which keeps the real spaces: the
  // vendor becomes Canon with two trailing spaces. Without an _ENC value the plain one is used as
  // it stands, and a serial of blanks counts as none.
  std::ofstream(udev / "b8:65")
      << "E:ID_VENDOR=Canon\nE:ID_VENDOR_ENC=Canon\\x20\\x20\nE:ID_MODEL=Canon_Digital_Camera\n"
         "E:ID_MODEL_ENC=Canon\\x20Digital\\x20Camera\nE:ID_SERIAL_SHORT=ABC123\n";
  std::ofstream(udev / "b8:81") << "E:ID_MODEL=Card_Reader\nE:ID_SERIAL_SHORT=   \n";
  EXPECT_EQ(usb_names(udev, {8, 65}),
            (UsbNames{.vendor = "Canon  ", .model = "Canon Digital Camera", .serial = "ABC123"}));
  EXPECT_EQ(usb_names(udev, {8, 81}),
            (UsbNames{.vendor = {}, .model = "Card_Reader", .serial = {}}));
  EXPECT_EQ(usb_names(udev, {8, 97}), UsbNames{});
}

TEST_F(BlockDevices, LabelsFromTheLinksThatLeadToTheSource) {
  const fs::path dev = dir.path() / "dev";
  const fs::path by_label = dev / "disk" / "by-label";
  fs::create_directories(by_label);
  fs::create_directories(dev / "mapper");
  std::ofstream(dev / "nvme0n1p2");
  std::ofstream(dev / "dm-0");
  fs::create_symlink("../dm-0", dev / "mapper" / "luks-home");
  fs::create_symlink("../../nvme0n1p2", by_label / "My\\x20Disk");
  fs::create_symlink("../../dm-0", by_label / "home");
  EXPECT_EQ(label_of(by_label, (dev / "nvme0n1p2").string()), "My Disk");
  // Both luks-home and the label link lead to dm-0, so the match is made on resolved targets, not
  // on the names.
  EXPECT_EQ(label_of(by_label, (dev / "mapper" / "luks-home").string()), "home");
  EXPECT_FALSE(label_of(by_label, "tmpfs"));
  EXPECT_FALSE(label_of(by_label, (dev / "sdz1").string()));
  EXPECT_FALSE(label_of(dir.path() / "none", (dev / "dm-0").string()));
  // Only a backslash, an x and two hex digits are decoded, so \x2f becomes a slash; the incomplete
  // \x2, the non-hex \xzz and the final backslash stay as written.
  EXPECT_EQ(unescape_udev("a\\x2fb\\x2\\xzz\\"), "a/b\\x2\\xzz\\");
}

}  // namespace
