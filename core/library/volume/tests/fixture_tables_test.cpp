/*
 * Table-driven checks of the name, network, volume and disk lookups. The first two tests feed
 * strings straight to fs_name() and is_network_volume(); the others mount rows on a made-up
 * Machine and ask volume_of(), physical_disks_of() and platform::Disk about the resulting folders.
 * Mounts have to be added before sources() is called, since it copies the table. Failed lookups
 * are expected to give a default VolumeInfo or no disks, not an error.
 */
#include <gtest/gtest.h>

#include "qor/library/volume/disk.hpp"
#include "qor/library/volume/volume.hpp"
#include "volume_fixture.hpp"

namespace {

using namespace qor_library::volume;
using volume_test::Machine;
using Keys = std::vector<std::string>;

TEST(VolumeTables, FileSystemNames) {
  // Matching ignores ASCII case and needs the whole name: "MSDOS" becomes "msdos" and then
  // "fat32", while "ext4" with a stray byte behind it stays "other".
  const std::pair<const char*, const char*> cases[] = {
      {"hfs", "hfsplus"},    {"HFS", "hfsplus"}, {"hfs+", "hfsplus"}, {"hfsplus", "hfsplus"},
      {"vfat", "fat32"},     {"MSDOS", "fat32"}, {"fat", "fat32"},    {"fat32", "fat32"},
      {"ntfs3", "ntfs"},     {"ntfs", "ntfs"},   {"exfat", "exfat"},  {"ext4", "ext4"},
      {"Btrfs", "btrfs"},    {"xfs", "xfs"},     {"apfs", "apfs"},    {"refs", "refs"},
      {"zfs", "other"},      {"ext3", "other"},  {"", "other"},       {"fuseblk", "other"},
      {"ext4\xc3", "other"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(fs_name(type), name) << type;
}

TEST(VolumeTables, NetworkByTypeOrBySource) {
  struct Case {
    const char* type;
    const char* source;
    bool network;
  };
  // Either the type or the source is enough. "me@host:" has nothing after its colon, so only the
  // type fuse.sshfs decides it; fuse.other is not a listed type, so its rows rest on the source
  // alone. There "///odd" fails on its third slash, ":/x" on its empty host, and the by-id path
  // has a slash before its colon.
  const Case cases[] = {
      {"nfs4", "server:/export", true},
      {"nfs", "10.0.0.2:/photos", true},
      {"cifs", "//nas/photos", true},
      {"smb3", "//nas/x", true},
      {"9p", "hostshare", true},
      {"ceph", "10.0.0.1:6789:/", true},
      {"fuse.sshfs", "me@host:", true},
      {"fuse.rclone", "gdrive:", true},
      {"fuse.davfs2", "https://x/dav", true},
      {"fuse.other", "host:/path", true},
      {"fuse.other", "[fe80::1]:/export", true},
      {"ext4", "/dev/sda1", false},
      {"tmpfs", "tmpfs", false},
      {"ext4", "/dev/disk/by-id/usb-X:0-part1", false},
      {"zfs", "tank/photos", false},
      {"fuse.other", "///odd", false},
      {"fuse.other", ":/x", false},
      {"overlay", "overlay", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_network_volume(c.type, c.source), c.network) << c.type << " " << c.source;
}

TEST(VolumeTables, VolumesAndDisksOfFixtureMounts) {
  Machine m;
  struct Case {
    const char* name;
    const char* dev;
    const char* type;
    const char* source;
    // In order: the file system name, whether it is a network volume, and whether it is on USB.
    VolumeInfo volume;
    // Empty when no disk can be told, as for network mounts, tmpfs and zfs; this is different from
    // an empty list.
    std::optional<Keys> disks;
  };
  // Some rows reach their disks indirectly: luks-root leads through the mapper to nvme0n1, and md0
  // gives both of its members. The btrfs mount has an anonymous number, 0:53, so its disk can only
  // come from the source /dev/sdb1.
  const Case cases[] = {
      {"stick", "8:17", "vfat", "/dev/sdb1", {"fat32", false, true}, Keys{"disk:sdb"}},
      {"nvme", "259:2", "ext4", "/dev/nvme0n1p2", {"ext4", false, false}, Keys{"disk:nvme0n1"}},
      {"luks",
       "254:0",
       "ext4",
       "/dev/mapper/luks-root",
       {"ext4", false, false},
       Keys{"disk:nvme0n1"}},
      {"raid", "9:0", "xfs", "/dev/md0", {"xfs", false, false}, Keys{"disk:sda", "disk:sdb"}},
      {"nfs", "0:50", "nfs4", "server:/export", {"network", true, false}, std::nullopt},
      {"share", "0:51", "cifs", "//host/share", {"network", true, false}, std::nullopt},
      {"ntfs", "8:49", "fuseblk", "/dev/sdd1", {"ntfs", false, true}, Keys{"disk:sdd"}},
      {"zfs", "0:52", "zfs", "tank/photos", {"other", false, false}, std::nullopt},
      {"btrfs", "0:53", "btrfs", "/dev/sdb1", {"btrfs", false, true}, Keys{"disk:sdb"}},
      {"image", "254:1", "ext4", "/dev/mapper/img", {"ext4", false, false}, Keys{"disk:loop0"}},
      {"zram", "253:0", "ext4", "/dev/zram0", {"ext4", false, false}, Keys{"disk:zram0"}},
      {"usb-luks", "254:2", "exfat", "/dev/mapper/stick", {"exfat", false, true}, Keys{"disk:sdd"}},
      {"tmp", "0:30", "tmpfs", "tmpfs", {"other", false, false}, std::nullopt},
      {"ssh", "0:54", "fuse.sshfs", "me@host:/", {"network", true, false}, std::nullopt},
      // fuseblk on a device udev has no record of: its type stays unknown.
      {"fuse-unknown", "8:1", "fuseblk", "/dev/sda1", {"other", false, false}, Keys{"disk:sda"}},
  };
  std::vector<std::filesystem::path> points;
  // All mounts go in before sources() below, and points keeps the order of cases so that one index
  // serves both.
  for (const auto& c : cases) points.push_back(m.mount(c.name, c.dev, c.type, c.source));
  const auto sources = m.sources();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The added "." makes the path differ from the text in the mount table, so it has to be
    // resolved before it can match.
    EXPECT_EQ(volume_of(points[i] / ".", sources), c.volume) << c.name;
    EXPECT_EQ(physical_disks_of(points[i], sources), c.disks) << c.name;
  }
}

TEST(VolumeTables, WhatCannotBeLookedUpIsOtherOrNothing) {
  Machine m;
  const auto point = m.mount("stick", "8:17", "vfat", "/dev/sdb1");
  auto sources = m.sources();
  EXPECT_EQ(volume_of(m.top() / "missing", sources), VolumeInfo{});
  // The explicit length of 5 keeps the NUL and the "p" behind it; without it the string would end
  // at "/tm". A path with a NUL inside must be turned down, not cut short.
  EXPECT_EQ(volume_of(std::string("/tm\0p", 5), sources), VolumeInfo{});
  EXPECT_FALSE(physical_disks_of(m.top() / "missing", sources));
  // Without a readable sysfs the stick is still a fat32 volume, just not
  // known to be USB, and its disks cannot be told.
  sources.sysfs = m.top() / "no-sys";
  EXPECT_EQ(volume_of(point, sources), (VolumeInfo{"fat32", false, false}));
  EXPECT_FALSE(physical_disks_of(point, sources));
  sources.mount_table = [] { return std::nullopt; };
  // With the mount table gone as well, not even the file system type is left.
  EXPECT_EQ(volume_of(point, sources), VolumeInfo{});
}

TEST(VolumeTables, DiskCarriesTheMountsFacts) {
  Machine m;
  const auto point = m.mount("My Card", "8:17", "vfat", "/dev/sdb1", "ro,nosuid");
  const auto disk = platform::Disk::of(point / "DCIM/..", m.sources());
  EXPECT_FALSE(disk);  // no DCIM folder: the path cannot be resolved
  const auto d = platform::Disk::of(point, m.sources()).value();
  EXPECT_EQ(d.mount_point, point.string());
  EXPECT_EQ(d.file_system_type, "vfat");
  EXPECT_EQ(d.source, "/dev/sdb1");
  EXPECT_TRUE(d.read_only);
  EXPECT_GT(d.total_bytes, 0u);
  // This is the partition, unlike physical_disks_of(), which names the whole disk sdb.
  EXPECT_EQ(d.block_device(), "sdb1");
  const Drive as_volume = d.drive(point, "My Card", false);
  EXPECT_EQ(as_volume.kind, DriveKind::Usb);
  EXPECT_EQ(as_volume.file_system, "fat32");
  // The last argument marks the system drive, which is reported as internal even though the same
  // stick was Usb above.
  EXPECT_EQ(d.drive(point, "", true).kind, DriveKind::Internal);
  EXPECT_EQ(to_string(DriveKind::Internal), "internal");
  EXPECT_EQ(to_string(DriveKind::Usb), "usb");
  EXPECT_EQ(to_string(DriveKind::Network), "network");
}

}  // namespace
