// The lookups on this machine's own mounts and disks, checked against
// util-linux's findmnt and lsblk, and a loop-mounted ext4 image made and
// taken away by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "qor/library/volume/disk.hpp"
#include "qor/library/volume/volume.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_library::volume;
namespace fs = std::filesystem;
using nlohmann::json;

// The command's standard output; nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  // The command goes through a shell, so paths put into it have to pass shell_quoted() first.
  // Error output is dropped to keep expected refusals out of the test log.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit discards whatever was already read, so callers never parse the output of a
  // failed command.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Inside single quotes the shell treats everything literally except the quote itself, which is
// written by closing, escaping and reopening: a'b becomes 'a'\''b'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<json> findmnt(const fs::path& p) {
  // With -T, findmnt reports the mount that holds the path, so the path need not be a mount point
  // itself.
  const auto out = run("findmnt -J -o TARGET,SOURCE,FSTYPE,MAJ:MIN -T " + shell_quoted(p.string()));
  if (!out) return std::nullopt;
  return json::parse(*out).at("filesystems").at(0);
}

// The top-level devices of lsblk's tree under which a device with this
// number appears: its whole disks.
std::optional<std::vector<std::string>> lsblk_disks(const std::string& maj_min) {
  const auto out = run("lsblk -J -o NAME,PKNAME,TYPE,MAJ:MIN");
  if (!out) return std::nullopt;
  const json tree = json::parse(*out);
  // Searches a node and everything below it. It is a std::function because the lambda has to call
  // itself by name.
  std::function<bool(const json&)> holds = [&](const json& node) {
    if (node.value("maj:min", "") == maj_min) return true;
    if (!node.contains("children")) return false;
    return std::any_of(node["children"].begin(), node["children"].end(), holds);
  };
  // The set sorts the names and drops duplicates, so the result can be compared directly with
  // physical_disks_of(). A number found below both sda and sdb, as with a RAID, gives "disk:sda"
  // and "disk:sdb".
  std::set<std::string> disks;
  for (const auto& top : tree.at("blockdevices")) {
    if (holds(top)) disks.insert("disk:" + top.at("name").get<std::string>());
  }
  // No match means no block device behind the mount, as with tmpfs, and has to equal the empty
  // optional of physical_disks_of().
  if (disks.empty()) return std::nullopt;
  return std::vector<std::string>(disks.begin(), disks.end());
}

// Compares the lookups for one path with the system tools. The skip and the ASSERT leave only this
// function, so a calling test carries on with its next statement.
void expect_like_findmnt(const fs::path& p) {
  SCOPED_TRACE(p.string());
  const auto fm = findmnt(p);
  if (!fm) GTEST_SKIP() << "findmnt cannot say what holds " << p;
  const auto disk = platform::Disk::of(p);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->mount_point, fm->at("target").get<std::string>());
  EXPECT_EQ(disk->file_system_type, fm->at("fstype").get<std::string>());
  const auto v = volume_of(p);
  const std::string type = fm->at("fstype");
  const std::string source = fm->value("source", "");
  // A network volume is reported as "network" whatever its type, so fs_name() is not consulted for
  // it.
  if (is_network_volume(type, source)) {
    EXPECT_EQ(v, (VolumeInfo{"network", true, false}));
  } else {
    EXPECT_EQ(v.file_system, fs_name(type));
    EXPECT_FALSE(v.network);
  }
  const std::string maj_min = fm->at("maj:min");
  EXPECT_EQ(physical_disks_of(p), lsblk_disks(maj_min)) << maj_min;
}

TEST(ThisMachine, TemporaryFolderAsFindmntSeesIt) {
  qor_testkit::TempDir dir("qor-volume");
  expect_like_findmnt(dir.path());
}

TEST(ThisMachine, HomeAsFindmntSeesIt) {
  const char* home = std::getenv("HOME");
  // The null check has to come first because the next one reads home[0]; an empty HOME fails there
  // on its terminating NUL.
  if (home == nullptr || home[0] != '/' || !fs::exists(home))
    GTEST_SKIP() << "HOME is not an absolute folder";
  expect_like_findmnt(home);
  const auto list = drives();
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(list[0].system);
  EXPECT_EQ(list[0].path, home);
  // The home drive is never reported as USB, whatever disk it is on.
  EXPECT_NE(list[0].kind, DriveKind::Usb);
  EXPECT_EQ(read_roots().back(), fs::path(home));
}

// A loop device with an ext4 image, mounted in a folder of the test's own.
class LoopImage {
 public:
  // Each step needs the one before it, so the first failure records its reason in why_ and returns
  // with mounted_ still false. The object stays valid then, and the test skips with that reason.
  explicit LoopImage(const fs::path& top)
      : image_(top / "image.ext4"), point_(top / "roots" / "img-vol") {
    fs::create_directories(point_);
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    if (!run("truncate -s 16M " + shell_quoted(image_.string())) ||
        !run("mkfs.ext4 -q -F " + shell_quoted(image_.string()))) {
      why_ = "mkfs.ext4 could not make an image";
      return;
    }
    const auto dev = run("losetup --find --show " + shell_quoted(image_.string()));
    if (!dev) {
      why_ = "no loop device could be set up";
      return;
    }
    // losetup ends the device name with a newline, which has to go before the name is used in
    // commands. Storing it before the mount is tried lets the destructor detach the device even
    // when mounting is refused.
    device_ = dev->substr(0, dev->find('\n'));
    if (!run("mount -t ext4 " + shell_quoted(device_) + " " + shell_quoted(point_.string()))) {
      why_ = "mounting the image was refused";
      return;
    }
    mounted_ = true;
  }
  // The image is unmounted before its loop device is detached, since the device is in use while
  // mounted.
  ~LoopImage() {
    unmount();
    if (!device_.empty()) run("losetup -d " + shell_quoted(device_));
  }
  // May be called repeatedly: the flag is cleared, so the destructor does not unmount a second
  // time after a test has done so.
  void unmount() {
    if (mounted_) run("umount " + shell_quoted(point_.string()));
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_; }
  const std::string& device() const { return device_; }
  const fs::path& point() const { return point_; }

 private:
  fs::path image_, point_;
  std::string device_, why_;
  bool mounted_ = false;
};

TEST(ThisMachine, LoopMountedImageIsALocalDriveUntilUnmounted) {
  qor_testkit::TempDir dir("qor-volume");
  // The kernel lists mount points by their resolved paths, so a temporary folder reached through a
  // link would not compare equal.
  const fs::path top = fs::canonical(dir.path());
  // Declared after dir and so destroyed before it, which takes the mount away before the temporary
  // folder's own destructor runs.
  LoopImage img(top);
  if (!img.mounted()) GTEST_SKIP() << img.why_not();
  const std::string loop_name = fs::path(img.device()).filename().string();

  EXPECT_EQ(volume_of(img.point()), (VolumeInfo{"ext4", false, false}));
  EXPECT_EQ(physical_disks_of(img.point()), (std::vector<std::string>{"disk:" + loop_name}));
  expect_like_findmnt(img.point());

  // The real mount table and sysfs are kept, but the roots are narrowed to the test's folder, so
  // the host's own drives cannot appear in the list.
  Environment env = Environment::system();
  env.roots.entry_folders.clear();
  env.roots.mount_folders = {(top / "roots").string()};
  env.home.reset();
  const auto list = drives(env);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, img.point().string());
  EXPECT_EQ(list[0].label, "img-vol");
  EXPECT_EQ(list[0].file_system, "ext4");
  EXPECT_EQ(list[0].kind, DriveKind::Internal);
  EXPECT_FALSE(list[0].system);
  // 8u << 20 is 8 MiB, half of the 16 MiB image, which leaves ample room for what ext4 keeps for
  // itself.
  EXPECT_GT(list[0].total_bytes, 8u << 20);
  EXPECT_EQ(read_roots(env), (std::vector<fs::path>{img.point()}));

  img.unmount();
  EXPECT_TRUE(drives(env).empty());
  EXPECT_TRUE(read_roots(env).empty());
  // The folder still exists after the unmount but now belongs to the file system beneath it, so
  // its disks must no longer be the loop device.
  EXPECT_NE(physical_disks_of(img.point()), (std::vector<std::string>{"disk:" + loop_name}));
}

TEST(ThisMachine, ReadOnlyMountIsNoDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  qor_testkit::TempDir dir("qor-volume");
  const fs::path top = fs::canonical(dir.path());
  const fs::path point = top / "roots" / "ro";
  fs::create_directories(point);
  if (!run("mount -t tmpfs -o ro,size=1m tmpfs " + shell_quoted(point.string()))) {
    GTEST_SKIP() << "mounting was refused";
  }
  Environment env = Environment::system();
  env.roots = {{}, {(top / "roots").string()}};
  env.home.reset();
  const auto disk = platform::Disk::of(point);
  // The test for a result comes first, since the fields may only be read when a disk was found.
  EXPECT_TRUE(disk && disk->read_only && disk->mount_point == point.string());
  EXPECT_TRUE(drives(env).empty());
  // Being read-only rules the mount out as a drive but not as a place to read from.
  EXPECT_EQ(read_roots(env), (std::vector<fs::path>{point}));
  // Nothing between the mount and this line may return early: an ASSERT failing there would leave
  // the tmpfs mounted, which is why the checks use EXPECT.
  run("umount " + shell_quoted(point.string()));
}

}  // namespace
