#pragma once
// A small sysfs of block devices laid out as the kernel lays it out: each
// device a folder under devices/ with its "dev" number, partitions inside
// their disk's folder with a "partition" file, links to every device from
// dev/block/<major>:<minor> and class/block/<name>, and "slaves" links from
// stacked devices to the devices beneath them.

#include <filesystem>
#include <fstream>
#include <string>

#include "qor/volumes/mountinfo.hpp"

namespace volumes_test {

namespace fs = std::filesystem;

class SysfsTree {
 public:
  explicit SysfsTree(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "dev" / "block");
    fs::create_directories(root_ / "class" / "block");
    fs::create_directories(root_ / "devices" / "virtual" / "block");
  }

  // `devpath` is the device's folder below devices/, ending in its name.
  void add(const std::string& devpath, qor_volumes::DeviceNumber dev, bool partition = false) {
    const fs::path folder = root_ / "devices" / devpath;
    fs::create_directories(folder);
    const std::string number = std::to_string(dev.major) + ":" + std::to_string(dev.minor);
    std::ofstream(folder / "dev") << number << "\n";
    if (partition) std::ofstream(folder / "partition") << "1\n";
    fs::create_symlink(fs::path("../../devices") / devpath, root_ / "dev" / "block" / number);
    fs::create_symlink(fs::path("../../devices") / devpath,
                       root_ / "class" / "block" / folder.filename());
  }

  // `upper` is built on `lower` (device-mapper, RAID).
  void stack(const std::string& upper, const std::string& lower) {
    const fs::path upper_folder = fs::canonical(root_ / "class" / "block" / upper);
    fs::create_directories(upper_folder / "slaves");
    fs::create_symlink(fs::canonical(root_ / "class" / "block" / lower),
                       upper_folder / "slaves" / lower);
  }

  // The machine the fixture tables describe.
  void add_sample_machine() {
    const std::string usb =
        "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
    const std::string usb2 =
        "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/";
    const std::string sata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/";
    const std::string nvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/";
    add(usb + "sdb", {8, 16});
    add(usb + "sdb/sdb1", {8, 17}, true);
    add(usb2 + "sdd", {8, 48});
    add(usb2 + "sdd/sdd1", {8, 49}, true);
    add(sata + "sda", {8, 0});
    add(sata + "sda/sda1", {8, 1}, true);
    add(nvme + "nvme0n1", {259, 0});
    add(nvme + "nvme0n1/nvme0n1p2", {259, 2}, true);
    add(nvme + "nvme0n1/nvme0n1p3", {259, 3}, true);
    add("virtual/block/dm-0", {254, 0});  // LUKS on nvme0n1p3
    stack("dm-0", "nvme0n1p3");
    add("virtual/block/md0", {9, 0});  // RAID 1 over sda1 and sdb1
    stack("md0", "sda1");
    stack("md0", "sdb1");
    add("virtual/block/loop0", {7, 0});
    add("virtual/block/loop0/loop0p1", {259, 8}, true);
    add("virtual/block/dm-1", {254, 1});  // device-mapper over a loop device
    stack("dm-1", "loop0");
    add("virtual/block/zram0", {253, 0});
    add("virtual/block/dm-2", {254, 2});  // LUKS on a USB stick
    stack("dm-2", "sdd1");
  }

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

}  // namespace volumes_test
