#pragma once
// A removable drive for a test, in the test's own temporary folder: an
// image on a loop device, mounted as ext4 (the kernel's driver), exFAT
// (exfat-fuse) or FAT32 (fusefat over the image). It can be pulled out (a
// lazy unmount, as a yanked stick leaves it), mounted again, and mounted
// again read-only. Everything is undone when the value goes, also after a
// failed assertion. Where mounting is impossible (no root, no loop device,
// no /dev/fuse, a tool missing) `why_not` says why, for GTEST_SKIP.
//
// Found on this system: both FUSE drives take flock, answer
// RENAME_NOREPLACE with EINVAL, have no hard links and fold letter case;
// fusefat reports 0 in statvfs, keeps 2 s file times (exfat-fuse 1 s) and
// refuses names beyond ASCII with EPERM.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "qor/testkit/command.hpp"

namespace qor_testkit {

enum class DriveFs { ext4, exfat, fat32 };

inline const char* drive_fs_name(DriveFs fs) {
  switch (fs) {
    case DriveFs::ext4: return "ext4";
    case DriveFs::exfat: return "exfat";
    case DriveFs::fat32: return "fat32";
  }
  return "?";
}

class TestDrive {
 public:
  // `top` is the test's temporary folder; the image and the mount point
  // ("vol") go inside it.
  explicit TestDrive(const std::filesystem::path& top, DriveFs fs = DriveFs::ext4,
                     unsigned size_mib = 64)
      : fs_(fs), image_(top / "drive.img"), point_(top / "vol") {
    std::filesystem::create_directories(point_);
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    if (fs_ != DriveFs::ext4 && ::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no /dev/fuse";
      return;
    }
    const char* needed[] = {"/usr/sbin/mkfs.ext4", "/usr/sbin/mkfs.exfat", "/usr/sbin/mkfs.vfat"};
    const char* tool = needed[static_cast<int>(fs_)];
    if (!have_tool(tool)) {
      why_ = std::string(tool) + " is missing";
      return;
    }
    if (fs_ == DriveFs::exfat && !have_tool("/usr/sbin/mount.exfat-fuse")) {
      why_ = "mount.exfat-fuse is missing (exfat-fuse)";
      return;
    }
    if (fs_ == DriveFs::fat32 && !have_tool("/usr/bin/fusefat")) {
      why_ = "fusefat is missing";
      return;
    }
    const std::string img = q(image_.string());
    if (!run("truncate -s " + std::to_string(size_mib) + "M " + img)) {
      why_ = "the image could not be made";
      return;
    }
    const auto dev = run_command("losetup --find --show " + img);
    if (dev.status != 0) {
      why_ = "no loop device could be set up";
      return;
    }
    device_ = dev.out.substr(0, dev.out.find('\n'));
    bool made = false;
    switch (fs_) {
      case DriveFs::ext4: made = run("mkfs.ext4 -q -F " + q(device_)); break;
      case DriveFs::exfat: made = run("mkfs.exfat " + q(device_) + " >/dev/null"); break;
      case DriveFs::fat32: made = run("mkfs.vfat -F 32 " + q(device_) + " >/dev/null"); break;
    }
    if (!made) {
      why_ = std::string("the ") + drive_fs_name(fs_) + " file system could not be made";
      return;
    }
    if (!mount(false)) why_ = "mounting the drive was refused";
  }

  ~TestDrive() {
    if (mounted_) run("umount -l " + q(point_.string()));
    if (!device_.empty()) run("losetup -d " + q(device_));
  }
  TestDrive(const TestDrive&) = delete;
  TestDrive& operator=(const TestDrive&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& point() const { return point_; }
  DriveFs fs() const { return fs_; }

  // The drive yanked out: gone from its mount point at once, while files
  // already open keep working; the mount point stays as a bare folder.
  bool pull_out() {
    if (!mounted_) return false;
    mounted_ = !run("umount -l " + q(point_.string()));
    return !mounted_;
  }
  // Waits, up to `limit`, until what the drive's driver wrote has reached
  // the image, for an outside tool that reads the image after a pull-out:
  // after the lazy unmount a FUSE driver goes on writing what it held until
  // it ends, a kernel file system stays mounted (its journal not yet closed)
  // while anything still holds a reference to it, and the loop device keeps
  // written blocks of its own. False when either still holds the device at
  // the limit.
  bool wait_released(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    if (device_.empty()) return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A mounted block device refuses an exclusive open; a FUSE driver
      // opens it without, so it is looked for among the open files.
      if (!device_held()) {
        const int fd = ::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
          const bool flushed = ::fsync(fd) == 0;
          ::close(fd);
          return flushed;
        }
        if (errno != EBUSY) return false;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Plugged in again (after a pull-out), writable or read-only.
  bool plug_in(bool read_only = false) {
    if (mounted_) return false;
    return mount(read_only);
  }
  // The same drive mounted again, read-only.
  bool remount_read_only() {
    if (mounted_ && fs_ == DriveFs::ext4) return run("mount -o remount,ro " + q(point_.string()));
    if (mounted_ && !pull_out()) return false;
    return mount(true);
  }

 private:
  // Whether a process (a FUSE driver) still has the loop device open.
  bool device_held() const {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code fd_ec;
      for (auto fd = std::filesystem::directory_iterator(it->path() / "fd", fd_ec);
           !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd->path(), link_ec) == device_) return true;
      }
    }
    return false;
  }
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    return out + "'";
  }
  static bool run(const std::string& cmd) { return run_command(cmd).status == 0; }

  bool mount(bool read_only) {
    const std::string point = q(point_.string());
    switch (fs_) {
      case DriveFs::ext4:
        mounted_ = run("mount -t ext4 " + std::string(read_only ? "-o ro " : "") + q(device_) +
                       " " + point);
        break;
      case DriveFs::exfat:
        mounted_ = run("mount.exfat-fuse " + std::string(read_only ? "-o ro " : "") + q(device_) +
                       " " + point + " >/dev/null");
        break;
      case DriveFs::fat32:
        mounted_ = run("fusefat " + std::string(read_only ? "-o ro " : "-o rw+ ") + q(device_) +
                       " " + point + " >/dev/null");
        break;
    }
    return mounted_;
  }

  DriveFs fs_;
  std::filesystem::path image_, point_;
  std::string device_, why_;
  bool mounted_ = false;
};

}  // namespace qor_testkit
