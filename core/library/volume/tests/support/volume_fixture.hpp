#pragma once
// A made-up machine for the volume tests: real folders to stand for mount
// points (the lookups resolve and measure them), a mount table naming
// them, and the platform tests' sysfs tree of USB, NVMe, SATA, RAID, LUKS
// and loop devices behind them.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qor/library/volume/volume.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "sysfs_tree.hpp"

namespace volume_test {

namespace fs = std::filesystem;

// Writes a path the way the kernel writes it in the mount table.
inline std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

class Machine {
 public:
  Machine() : top_(fs::canonical(dir_.path())), sys_(top_ / "sys") {
    sys_.add_sample_machine();
    fs::create_directories(top_ / "udev");
    std::ofstream(top_ / "udev" / "b8:49") << "E:ID_FS_TYPE=ntfs\nE:ID_FS_LABEL=Photos\n";
    fs::create_directories(top_ / "dev" / "disk" / "by-label");
    // The root is given an anonymous number, so that it never matches the
    // real device of the folders standing in for the mount points.
    table_ = "1 0 0:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n";
  }

  // A folder at `rel` below the machine's top, mounted from `source`.
  fs::path mount(const std::string& rel, const std::string& dev, const std::string& type,
                 const std::string& source, const std::string& options = "rw,relatime") {
    const fs::path at = top_ / rel;
    fs::create_directories(at);
    table_ += std::to_string(++next_id_) + " 1 " + dev + " / " + escaped(at.string()) + " " +
              options + " shared:1 - " + escaped(type) + " " + escaped(source) + " rw\n";
    return at;
  }

  // A device node stand-in under the machine's /dev, with a label link.
  std::string device_file(const std::string& name, const std::string& label_link = "") {
    std::ofstream(top_ / "dev" / name);
    if (!label_link.empty()) {
      fs::create_symlink(fs::path("../..") / name, top_ / "dev" / "disk" / "by-label" / label_link);
    }
    return (top_ / "dev" / name).string();
  }

  qor_volumes::Sources sources() const {
    return qor_volumes::Sources{
        .mount_table = [table = table_]() -> std::optional<std::string> { return table; },
        .sysfs = sys_.root(),
        .udev_data = top_ / "udev",
        .by_label = top_ / "dev" / "disk" / "by-label",
    };
  }

  const fs::path& top() const { return top_; }
  const std::string& table() const { return table_; }

 private:
  qor_testkit::TempDir dir_{"qor-volume"};
  fs::path top_;
  volumes_test::SysfsTree sys_;
  std::string table_;
  int next_id_ = 100;
};

}  // namespace volume_test
