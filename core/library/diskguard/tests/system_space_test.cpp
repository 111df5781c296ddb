#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "qor/clock/manual_clock.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_library::diskguard {
namespace {

namespace fs = std::filesystem;
using qor_testkit::run_command;

// A file system mounted for one test by the system's own tools, unmounted
// at the end. Needs root, as CI has.
class Mounted {
 public:
  Mounted(const fs::path& at, const std::string& mount_command) : at_(at) {
    fs::create_directories(at);
    const auto r = run_command(mount_command);
    mounted_ = r.status == 0;
    why_ = r.err;
  }
  ~Mounted() {
    if (mounted_) (void)run_command(fmt::format("umount '{}'", at_.string()));
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// What stat(1) reports for the volume: fragment size times the total and
// the available block counts.
Space stat_f(const fs::path& path) {
  const auto r = run_command(fmt::format("stat -f -c '%S %b %a' '{}'", path.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::uint64_t size = 0, blocks = 0, avail = 0;
  in >> size >> blocks >> avail;
  return Space{size * blocks, size * avail};
}

TEST(SystemSpace, AgreesWithStatOnTmpfsAndExt4) {
  qor_testkit::TempDir dir("qor-diskguard");
  const fs::path image = dir.path() / "volume.img";
  const struct {
    std::string name;
    std::string prepare;  // empty: nothing to make first
    std::string mount;
  } volumes[] = {
      {"tmpfs", "", "mount -t tmpfs -o size=48m tmpfs '{}'"},
      // ext4 keeps blocks for root, so available and free differ here.
      {"ext4", fmt::format("truncate -s 64M '{0}' && mkfs.ext4 -q -F '{0}'", image.string()),
       "mount -o loop '" + image.string() + "' '{}'"},
  };
  for (const auto& v : volumes) {
    SCOPED_TRACE(v.name);
    if (!v.prepare.empty()) {
      const auto made = run_command(v.prepare);
      ASSERT_EQ(made.status, 0) << made.err;
    }
    const fs::path at = dir.path() / v.name;
    Mounted m(at, fmt::format(fmt::runtime(v.mount), at.string()));
    if (!m.mounted()) GTEST_SKIP() << "cannot mount " << v.name << ": " << m.why();
    fs::create_directories(at / "inside");
    qor_testkit::write_file(at / "inside" / "some.bin", std::string(3 << 20, 'x'));

    const auto got = SystemSpace().space(at / "inside");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, stat_f(at));
    EXPECT_GT(got->total, 40u << 20);
    EXPECT_LT(got->available, got->total);
  }
}

TEST(SystemSpace, RefusesBadPaths) {
  const auto nul = SystemSpace().space(fs::path(std::string("/tmp\0/x", 7)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);

  qor_testkit::TempDir dir("qor-diskguard");
  const auto missing = SystemSpace().space(dir.path() / "not-there");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// On a volume smaller than the reserve and the resume margin together, a
// stop is still lifted by freeing space, at once and after a restart that
// found the stop's marker.
TEST(SystemSpace, ASmallVolumeLiftsItsStopOnceSpaceIsFreed) {
  qor_testkit::TempDir dir("qor-diskguard");
  const fs::path image = dir.path() / "small.img";
  const auto made =
      run_command(fmt::format("truncate -s 4G '{0}' && mkfs.ext4 -q -F '{0}'", image.string()));
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path at = dir.path() / "small";
  Mounted m(at, fmt::format("mount -o loop '{}' '{}'", image.string(), at.string()));
  if (!m.mounted()) GTEST_SKIP() << "cannot mount: " << m.why();

  const auto clock = qor_clock::ManualClock::shared();
  const fs::path marker = dir.path() / "stopped";
  auto guard = [&] {
    return DiskGuard::with_stop_marker(
        DiskGuard(at, DiskGuardSettings{}, std::make_shared<SystemSpace>(), clock), marker);
  };
  const auto level = [](const DiskGuard& g) {
    auto s = g.status();
    EXPECT_TRUE(s.has_value());
    return s ? s->level : DiskLevel::Stopped;
  };

  auto g = guard();
  EXPECT_NE(level(g), DiskLevel::Stopped);
  // Fill the volume to within 256 MiB of full (blocks allocated, not written).
  const auto space = SystemSpace().space(at).value();
  ASSERT_GT(space.available, 1ull << 30);
  const auto fill = run_command(fmt::format(
      "fallocate -l {} '{}'", space.available - (256ull << 20), (at / "fill").string()));
  ASSERT_EQ(fill.status, 0) << fill.err;
  EXPECT_EQ(level(g), DiskLevel::Stopped);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(level(guard()), DiskLevel::Stopped);  // the restart keeps the stop

  fs::remove(at / "fill");
  auto restarted = guard();
  EXPECT_NE(level(restarted), DiskLevel::Stopped);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(level(g), DiskLevel::Stopped);
}

}  // namespace
}  // namespace qor_library::diskguard
