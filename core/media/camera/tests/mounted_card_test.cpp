// A real file system as the card: an ext4 image mounted through a loop
// device, compared against find(1) and b3sum(1), and torn away mid-read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "card_files.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/media/camera/folder_card.hpp"
#include "qor/media/camera/guarded.hpp"
#include "qor/record/formats/hasher.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::camera {
namespace {

namespace fs = std::filesystem;
using qor_testkit::run_command;

// Stops the file system as if its device were pulled: every later read
// fails with EIO (the ext4 "shutdown" request, as filesystem test suites use).
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kNoLogFlush = 2;

// Gives each test its own freshly made file system, filled with a small camera tree. Tests are
// skipped, not failed, where the process is not root or the mount does not work. The mount lies
// inside dir_, so it has to be detached before dir_ is destroyed; TearDown runs before the members
// go, which keeps that order.
class MountedCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
    const fs::path image = dir_.path() / "card.img";
    mnt_ = dir_.path() / "mnt";
    fs::create_directory(mnt_);
    const auto made = run_command(
        "truncate -s 32M '" + image.string() + "' && /usr/sbin/mkfs.ext4 -q -F '" + image.string() +
        "' && mount -o loop '" + image.string() + "' '" + mnt_.string() + "'");
    if (made.status != 0) GTEST_SKIP() << "cannot mount a loop device here: " << made.err;
    // Set before the tree is built, so that TearDown still unmounts when the ASSERT below fails.
    mounted_ = true;
    // The tree holds edge cases: the same file name in two folders, an empty file, a file nested
    // too deep to be listed, a .THM file that must be left out, a time with a fraction finer than
    // a millisecond and a time before 1970.
    const auto tree = run_command("cd '" + mnt_.string() + R"(' && set -e
      mkdir -p DCIM/100CANON DCIM/101CANON/a/b/c/d/e/f/g DCIM/101CANON/deep
      head -c 300000 /dev/urandom > DCIM/100CANON/IMG_0001.JPG
      head -c 70000 /dev/urandom > DCIM/100CANON/IMG_0002.CR3
      head -c 65536 /dev/urandom > DCIM/101CANON/IMG_0001.JPG
      head -c 4000000 /dev/urandom > DCIM/101CANON/MVI_0003.MOV
      : > DCIM/101CANON/deep/empty.png
      head -c 10 /dev/urandom > DCIM/101CANON/a/b/c/d/e/f/g/too_deep.jpg
      head -c 10 /dev/urandom > DCIM/100CANON/IMG_0001.THM
      touch -d '2023-05-06 07:08:09.123456789 UTC' DCIM/100CANON/IMG_0001.JPG
      touch -d '1969-12-31 23:59:58.250 UTC' DCIM/100CANON/IMG_0002.CR3)");
    ASSERT_EQ(tree.status, 0) << tree.err;
  }
  void TearDown() override {
    // MNT_DETACH takes the mount away even while a file on it is still open; a plain unmount would
    // fail as busy.
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  qor_testkit::TempDir dir_{"qor-camera-mount"};
  fs::path mnt_;
  bool mounted_ = false;
};

// Gathers chunks until an empty one, which marks the end of the file. On an error it records a
// test failure and returns what came so far.
std::vector<std::uint8_t> read_all(Guarded& g) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto chunk = g.recv();
    EXPECT_TRUE(chunk) << chunk.error().message();
    if (!chunk || chunk->empty()) return out;
    EXPECT_LE(chunk->size(), guarded_chunk);
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

TEST_F(MountedCard, ListingAndBytesAgreeWithFindAndB3sum) {
  FolderCard card(mnt_, "usb-1", StorageKind::Card);
  const auto items = card.list();
  ASSERT_TRUE(items) << items.error().message();

  // find prints folder, name, size and time (seconds with a fraction).
  const auto found = run_command("cd '" + mnt_.string() +
                                 "' && find DCIM -mindepth 1 -maxdepth 7 -type f ! -name '*.THM' "
                                 "-printf '%h|%f|%s|%T@\\n'");
  ASSERT_EQ(found.status, 0);
  std::map<std::string, std::string> want;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) {
    const auto bar = line.find('|');
    const auto last = line.rfind('|');
    // For "DCIM/100CANON|IMG_0001.JPG|300000|1683356889.1234567890" the key is
    // "DCIM/100CANON/IMG_0001.JPG" and the value becomes "300000|1683356889123".
    const std::string key =
        line.substr(0, bar) + "/" + line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
    const long double secs = std::stold(line.substr(last + 1));
    // The tiny addend keeps a product that rounding left just under a whole millisecond from being
    // floored to the one before.
    const auto ms = static_cast<std::int64_t>(std::floor(secs * 1000.0L + 1e-6L));
    want[key] = line.substr(line.find('|', bar + 1) + 1, last - line.find('|', bar + 1) - 1) + "|" +
                std::to_string(ms);
  }
  std::map<std::string, std::string> got;
  for (const auto& i : *items)
    got[i.folder + "/" + i.name] = std::to_string(i.size) + "|" + std::to_string(*i.modified_ms);
  // find prints times before the epoch as whole seconds down plus a
  // positive fraction read the wrong way ("-2.25" for -1.75 s), so that one
  // is checked by its known value below.
  want.erase("DCIM/100CANON/IMG_0002.CR3");
  std::map<std::string, std::string> got_after = got;
  got_after.erase("DCIM/100CANON/IMG_0002.CR3");
  // Comparing whole maps catches extra files as well as missing ones, so empty.png must be listed
  // and too_deep.jpg must not.
  EXPECT_EQ(got_after, want);
  EXPECT_EQ(got.at("DCIM/100CANON/IMG_0001.JPG"), "300000|1683356889123");
  // 23:59:58.250 on the last day of 1969 is 1.75 s before the epoch, hence -1750.
  EXPECT_EQ(got.at("DCIM/100CANON/IMG_0002.CR3"), "70000|-1750");

  for (const auto& item : *items) {
    auto reader = card.open(item);
    ASSERT_TRUE(reader);
    auto g = Guarded::start(std::move(*reader), qor_clock::SystemClock::shared());
    ASSERT_TRUE(g);
    const auto bytes = read_all(*g);
    qor_record::crypto::Hasher hasher;
    hasher.update(bytes);
    const auto b3 = run_command("b3sum --no-names '" + item.path + "'");
    ASSERT_EQ(b3.status, 0);
    // b3sum ends its line with a newline, so one is added to our text too.
    EXPECT_EQ(hasher.finalize().text() + "\n", b3.out) << item.path;
    EXPECT_EQ(bytes.size(), item.size);
  }
}

TEST_F(MountedCard, PullingTheCardEndsAReadWithAnError) {
  const auto card = std::make_shared<FolderCard>(mnt_, "usb-1", StorageKind::Card);
  const auto items = card->list();
  ASSERT_TRUE(items);
  const auto movie = std::find_if(items->begin(), items->end(),
                                  [](const CardItem& i) { return i.name == "MVI_0003.MOV"; });
  ASSERT_NE(movie, items->end());
  auto reader = card->open(*movie);
  ASSERT_TRUE(reader);
  // The test never moves this clock forward, so the read has to end through its own error and not
  // through a time limit.
  auto clock = qor_clock::ManualClock::shared();
  auto g = Guarded::start(std::move(*reader), clock);
  ASSERT_TRUE(g);
  // Taking one chunk first makes sure the read is under way when the file system stops.
  ASSERT_TRUE(g->recv());

  {
    // The request acts on the whole file system behind the descriptor, so opening the mount's top
    // folder is enough.
    const int fd = ::open(mnt_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::uint32_t flags = kNoLogFlush;
    const int shut = ::ioctl(fd, kExt4Shutdown, &flags);
    ::close(fd);
    if (shut != 0) GTEST_SKIP() << "this kernel cannot stop an ext4 file system";
  }
  // At most the chunks already read arrive (one waiting in the channel of
  // one, one in the reading thread's hand); then the error, not a wait.
  int chunks = 0;
  std::optional<CameraError> error;
  while (!error) {
    auto next = g->recv();
    if (!next) {
      error = next.error();
    } else {
      // An empty chunk would mean the end of the file, and a cut-off movie would pass for a whole
      // one.
      ASSERT_FALSE(next->empty()) << "the read ended as if complete";
      ++chunks;
    }
  }
  EXPECT_LE(chunks, 2);
  EXPECT_NE(error->code(), "timed_out");
  // This is the C library's text for EIO, which shows that the cause of the failed read reaches
  // the caller.
  EXPECT_NE(error->message().find("Input/output error"), std::string::npos) << error->message();

  ASSERT_EQ(::umount2(mnt_.c_str(), MNT_DETACH), 0);
  // Keeps TearDown from unmounting a second time.
  mounted_ = false;
  // The folder mnt_ itself still exists, now empty, so presence cannot rest on the path existing.
  EXPECT_FALSE(card->is_present());
  EXPECT_FALSE(card->list());
}

}  // namespace
}  // namespace qor_media::camera
