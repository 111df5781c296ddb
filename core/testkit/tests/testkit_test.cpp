#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/hex.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/netns.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_testkit {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, EachIsItsOwnAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a("qor-testkit");
    TempDir b("qor-testkit");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.str(), a.path().string());
    fs::create_directories(a.path() / "x" / "y");
    write_file(a.path() / "x" / "y" / "f", "data");
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, WriteReplacesAndReadGivesBytesBack) {
  TempDir dir("qor-testkit");
  const auto p = dir.path() / "f";
  write_file(p, std::string("a\0b\r\n", 5));
  write_file(p, std::string("\xff\0", 2));
  EXPECT_EQ(read_file(p), std::string("\xff\0", 2));
  EXPECT_EQ(read_file(dir.path() / "missing"), "");
}

TEST(Hex, RoundTripsInEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff"), bytes);
  EXPECT_EQ(from_hex("000FA5FF"), bytes);
  EXPECT_TRUE(from_hex("").empty());
  EXPECT_EQ((from_hex_array<2>("0102")), (std::array<std::uint8_t, 2>{1, 2}));
}

TEST(Hex, AVectorWithATypoThrows) {
  for (std::string_view bad : {"0", "0g", "00 11", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(from_hex(bad), std::invalid_argument);
  }
  EXPECT_THROW(from_hex_array<2>("01"), std::invalid_argument);
  EXPECT_THROW(from_hex_array<2>("010203"), std::invalid_argument);
}

// A namespace that is not ours, seen the same way by its own thread, by a
// command run in it and by a thread that joins it; it has only the
// loopback interface.
// Suites of one process watch different prefixes in turn: the first asked
// for must not narrow what the later ones see.
TEST(LogCapture, EachPrefixSeesItsOwnTargetsWhicheverWasAskedFirst) {
  auto& first = qor_testkit::LogCapture::get("qor_testkit_first::");
  auto& later = qor_testkit::LogCapture::get("qor_testkit_later::");
  EXPECT_EQ(&first, &qor_testkit::LogCapture::get("qor_testkit_first::"));
  first.clear();
  qor_applog::warn("qor_testkit_later::x", "seen by the later prefix");
  qor_applog::warn("qor_testkit_first::y", "seen by the first prefix");
  qor_applog::warn("other::z", "seen by neither");
  ASSERT_EQ(later.with_message("seen by the later prefix").size(), 1u);
  EXPECT_EQ(later.with_message("seen by the later prefix")[0].target, "qor_testkit_later::x");
  EXPECT_TRUE(later.with_message("seen by the first prefix").empty());
  ASSERT_EQ(first.all().size(), 1u);
  EXPECT_EQ(first.all()[0].message, "seen by the first prefix");
  EXPECT_TRUE(qor_testkit::LogCapture::get().with_message("seen by neither").empty());
  EXPECT_EQ(qor_testkit::LogCapture::get("qor_testkit_").all().size(), 2u);
  later.clear();
  EXPECT_TRUE(first.all().empty());
  EXPECT_THROW(qor_testkit::LogCapture::get("other::"), std::invalid_argument);
}

TEST(NetNs, ItsThreadCommandsAndJoinersShareANamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (!have_tool("/usr/bin/nsenter")) GTEST_SKIP() << "no nsenter here";
  NetNs ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespaces here";
  const auto ours = fs::read_symlink("/proc/thread-self/ns/net");
  const auto its = fs::read_symlink(ns.path());
  EXPECT_NE(its, ours);
  EXPECT_EQ(ns.call([] { return fs::read_symlink("/proc/thread-self/ns/net"); }), its);
  const auto r = run_command("nsenter --net='" + ns.path() + "' readlink /proc/self/ns/net");
  EXPECT_EQ(r.out, its.string() + "\n");
  EXPECT_EQ(ns.sh("ip link set lo up"), "");
  const auto links = run_command("nsenter --net='" + ns.path() + "' ip -o link show");
  EXPECT_TRUE(links.out.starts_with("1: lo:")) << links.out;
  EXPECT_EQ(std::ranges::count(links.out, '\n'), 1) << links.out;
  EXPECT_NE(ns.sh("false"), "");

  std::filesystem::path joined;
  std::thread([&] {
    if (ns.enter()) joined = fs::read_symlink("/proc/thread-self/ns/net");
  }).join();
  EXPECT_EQ(joined, its);
  // The caller's own thread stays where it was.
  EXPECT_EQ(fs::read_symlink("/proc/thread-self/ns/net"), ours);
}

// A kernel file system pulled out while a file on it is still open stays
// mounted, journal and all, until the file is closed: the image is only
// whole for an outside tool after that.
TEST(TestDrive, AnImageIsReleasedOnlyOnceNothingHoldsThePulledDrive) {
  TempDir dir("qor-testkit-drive");
  TestDrive drive(dir.path(), DriveFs::ext4, 32);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  write_file(drive.point() / "held.bin", std::string(1 << 20, 'x'));
  const int held = ::open((drive.point() / "held.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "y", 1), 1);
  ASSERT_TRUE(drive.pull_out());
  EXPECT_FALSE(drive.wait_released(std::chrono::seconds(1)));
  ::close(held);
  ASSERT_TRUE(drive.wait_released());
  const auto check = run_command("e2fsck -fn '" + (dir.path() / "drive.img").string() + "' 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
}  // namespace qor_testkit
