/*
 * Tests the registry's runs, waits, reader threads and listers, then the system listers against a
 * made-up machine and a really mounted test drive. The registry tests pass their own times and
 * listers, so they need neither a clock nor real drives. Where threads take part, a barrier or a
 * latch fixes the order instead of sleeps. The last test skips itself when its drive cannot be
 * mounted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <latch>
#include <thread>

#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "volume_fixture.hpp"

namespace {

using namespace qor_roles::usb_runs;
using qor_roles::usb::PassOutcome;

// Sets the three fields that finish() carries over into LastRun.
PassReport report(PassOutcome outcome, std::uint64_t finished, std::uint64_t too_large) {
  PassReport r;
  r.outcome = outcome;
  r.finished_ms = finished;
  r.too_large = too_large;
  return r;
}

TEST(UsbMirrors, OneRunPerDriveAndHowItEnded) {
  const UsbMirrors mirrors;
  {
    auto run = mirrors.begin("m1", Progress{0, 10, 0, 100});
    ASSERT_TRUE(run);
    EXPECT_FALSE(mirrors.begin("m1", Progress{}));
    EXPECT_TRUE(mirrors.begin("m2", Progress{}));  // dropped at once
    EXPECT_TRUE(mirrors.is_running("m1"));
    // The temporary guard was destroyed at the end of its statement, which took m2 out of the
    // running map.
    EXPECT_FALSE(mirrors.is_running("m2"));
    EXPECT_EQ(mirrors.progress("m1"), (Progress{0, 10, 0, 100}));
    // The reporter finds the run by the drive's name and needs nothing from the guard.
    mirrors.reporter("m1").set_progress(Progress{3, 10, 30, 100});
    EXPECT_EQ(mirrors.progress("m1"), (Progress{3, 10, 30, 100}));

    // A copy shares the state.
    const UsbMirrors copy = mirrors;
    copy.cancel("m1");
    EXPECT_TRUE(run->cancel_flag()->load());
    // Called while the guard still lives; the closing brace then ends the run, and the checks
    // below see both effects.
    run->finish(report(PassOutcome::cancelled, 77, 2));
  }
  EXPECT_FALSE(mirrors.is_running("m1"));
  EXPECT_FALSE(mirrors.progress("m1"));
  EXPECT_EQ(mirrors.last("m1"), (LastRun{"cancelled", 77, 2}));
  // The late reporter of an ended run changes nothing.
  mirrors.reporter("m1").set_progress(Progress{9, 9, 9, 9});
  EXPECT_FALSE(mirrors.progress("m1"));

  // A run that failed with an error keeps the earlier last run.
  {
    // This block ends without finish(), as a run does that is left by an exception.
    auto again = mirrors.begin("m1", Progress{});
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(mirrors.last("m1"), (LastRun{"cancelled", 77, 2}));
  {
    auto again = mirrors.begin("m1", Progress{});
    ASSERT_TRUE(again);
    PassReport paused = report(PassOutcome::paused_by_guard, 80, 0);
    // LastRun has no place for the trip: only the outcome's name, the time and the count of too
    // large files are kept.
    paused.trip = qor_roles::usb::guard::Trip{
        .at_ms = 1, .changed_files = 9, .files_total = 10, .examples = {"a"}};
    again->finish(paused);
  }
  EXPECT_EQ(mirrors.last("m1")->outcome, "paused_by_guard");
  mirrors.forget("m1");
  EXPECT_FALSE(mirrors.last("m1"));
  EXPECT_FALSE(mirrors.last("m2"));
}

TEST(UsbMirrors, NewlyPluggedDrives) {
  const UsbMirrors mirrors;
  using V = std::vector<std::string>;
  EXPECT_EQ(mirrors.note_plugged({"a", "b"}), (V{"a", "b"}));
  EXPECT_EQ(mirrors.note_plugged({"b", "c"}), (V{"c"}));
  // "a" was in the first list but not in the second, {"b", "c"}, so it is new again.
  EXPECT_EQ(mirrors.note_plugged({"a"}), (V{"a"}));
  EXPECT_EQ(mirrors.note_plugged({}), V{});
}

TEST(UsbMirrors, FetchWaits) {
  const UsbMirrors mirrors;
  Hash32 p, q;
  p.bytes.fill(1);
  q.bytes.fill(2);
  EXPECT_FALSE(mirrors.fetch_waits("m1", p, 0));
  mirrors.fetch_failed("m1", p, 1000);
  mirrors.fetch_failed("m1", q, 1000);
  EXPECT_TRUE(mirrors.fetch_waits("m1", p, 999));
  // The wait ends at the stored time itself, not one millisecond later.
  EXPECT_FALSE(mirrors.fetch_waits("m1", p, 1000));
  // The drive is part of the key: a failure on m1 does not hold back m2.
  EXPECT_FALSE(mirrors.fetch_waits("m2", p, 0));
  mirrors.fetch_keep_only({q});
  // Time 0 lies well before 1000, so false here means that the entry is gone, not that it ran out.
  EXPECT_FALSE(mirrors.fetch_waits("m1", p, 0));
  EXPECT_TRUE(mirrors.fetch_waits("m1", q, 0));
}

TEST(UsbMirrors, ReaderThreadsAreBounded) {
  const UsbMirrors mirrors;
  // One place for each reader and one for this thread, so no job can end, and no key come free,
  // before this thread arrives too.
  std::barrier gate(kMaxReaders + 1);
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < kMaxReaders; ++i) {
    EXPECT_EQ(mirrors.spawn_reader("k" + std::to_string(i),
                                   [&] {
                                     gate.arrive_and_wait();
                                     ++done;
                                   }),
              ReaderStart::Started);
  }
  // A refused key is not entered, so "new" takes no place later.
  EXPECT_EQ(mirrors.spawn_reader("new", [] {}), ReaderStart::Refused);
  // All places are taken here as well, but a key in use is reported first.
  EXPECT_EQ(mirrors.spawn_reader("k0", [] {}), ReaderStart::StillReading);
  gate.arrive_and_wait();
  // The keys come back as the detached threads end; nothing here times
  // out, a key that never came back would hang the test run's own limit.
  for (std::size_t i = 0; i < kMaxReaders; ++i) {
    const std::string key = "k" + std::to_string(i);
    ReaderStart start;
    // Once a key is free its first job has returned, so by the end of this loop no detached thread
    // still uses the local gate and done.
    while ((start = mirrors.spawn_reader(key, [] {})) == ReaderStart::StillReading) {
      std::this_thread::yield();
    }
    // Refused cannot come from the limit: only these kMaxReaders keys are in use and this one was
    // just free, so at most kMaxReaders - 1 are held.
    EXPECT_EQ(start, ReaderStart::Started) << key;
  }
}

TEST(UsbMirrors, ListersAreReplaceable) {
  const UsbMirrors mirrors;
  MountInfo a, b;
  a.id = a.path = "/a";
  b.id = b.path = "/b";
  mirrors.set_listers([a] { return std::vector{a}; }, [b] { return std::vector{b}; });
  EXPECT_EQ(mirrors.mounts(), std::vector{a});
  EXPECT_EQ(mirrors.second_mounts(), std::vector{b});
  // Replacing the listers leaves the read source at its default, the system.
  EXPECT_EQ(mirrors.read_listers().at(0).first, "system");
  // From here the read listers are the two set above, usb first.
  mirrors.set_read_source(ReadListers{});
  auto listers = mirrors.read_listers();
  ASSERT_EQ(listers.size(), 2u);
  EXPECT_EQ(listers[0].first, "usb");
  EXPECT_EQ(listers[0].second(), std::vector{a});
  EXPECT_EQ(listers[1].first, "second");
  // The explicit lister stands alone; the other two stay stored but are not returned.
  mirrors.set_read_source(ReadExplicit{[b] { return std::vector{b}; }});
  listers = mirrors.read_listers();
  ASSERT_EQ(listers.size(), 1u);
  EXPECT_EQ(listers[0].first, "explicit");
  EXPECT_EQ(listers[0].second(), std::vector{b});
}

// A lister that hangs holds up only its caller, never the registry.
TEST(UsbMirrors, AHangingListerBlocksNothingElse) {
  const UsbMirrors mirrors;
  // The first latch tells the test that the lister is being called, the second keeps it there.
  std::latch entered(1), release(1);
  mirrors.set_listers(
      [&] {
        entered.count_down();
        release.wait();
        return std::vector<MountInfo>{};
      },
      [] { return std::vector<MountInfo>{}; });
  std::thread caller([&] { (void)mirrors.mounts(); });
  // Without this wait the checks could all pass before the lister was even entered.
  entered.wait();
  EXPECT_TRUE(mirrors.second_mounts().empty());
  // Takes the usb lister's lock, so it would hang here if mounts() held that lock during the call.
  // The running call works on its own copy and is not disturbed by the replacement.
  mirrors.set_listers([] { return std::vector<MountInfo>{}; },
                      [] { return std::vector<MountInfo>{}; });
  EXPECT_EQ(mirrors.read_listers().size(), 1u);
  EXPECT_TRUE(mirrors.begin("m1", Progress{}));
  // Must come before the join, which would otherwise wait forever.
  release.count_down();
  caller.join();
}

TEST(SystemListers, KeepTheirDrivesInOrder) {
  volume_test::Machine m;
  const auto card = m.mount("media/u/My Card", "8:17", "vfat", "/dev/sdb1");
  // Lies beside the card in a folder that is searched, yet is expected in neither list: a network
  // share is neither a USB nor an internal drive.
  m.mount("media/u/Share", "0:51", "cifs", "//nas/photos");
  const auto backup = m.mount("mnt/backup", "9:0", "xfs", "/dev/md0");
  const auto home = m.mount("home/u", "8:2", "ext4", "/dev/sda2");
  qor_library::volume::Environment env;
  env.sources = m.sources();
  env.roots.entry_folders = {(m.top() / "media/u").string()};
  env.roots.mount_folders = {(m.top() / "mnt").string()};
  env.home = home.string();

  std::vector<std::string> ids;
  for (const auto& d : system_mounts(env)) ids.push_back(d.id);
  // The home is missing here but present in the second list below, so it is an internal drive
  // marked as the system's.
  EXPECT_EQ(ids, (std::vector<std::string>{card.string(), backup.string()}));
  const auto usb = system_mounts(env);
  EXPECT_FALSE(usb[0].internal);
  // Mounted as vfat: the name was changed by the volume library, since from_drive only fills in an
  // empty one.
  EXPECT_EQ(usb[0].file_system, "fat32");
  EXPECT_TRUE(usb[1].internal);
  EXPECT_EQ(usb[1].path, backup);

  ids.clear();
  for (const auto& d : system_second_drive_mounts(env)) ids.push_back(d.id);
  // The backup disk appears in both lists, as an internal drive that is not the system's.
  EXPECT_EQ(ids, (std::vector<std::string>{home.string(), backup.string()}));

  for (const auto& d : system_read_mounts(env)) {
    EXPECT_EQ(d.id, d.path.string());
    // MountInfo's own default, as the read mounts set only the id and the path.
    EXPECT_EQ(d.file_system, "other");
    EXPECT_EQ(d.total_bytes, 0u);
    EXPECT_FALSE(d.internal);
  }
}

}  // namespace

namespace {

// A drive mounted where the system never looks (a temporary folder) is
// listed as a USB drive only while it is mounted, and never as a second
// drive of this computer.
TEST(UsbMirrors, AFolderTakenForAUsbDriveIsListedWhileMounted) {
  const qor_testkit::TempDir dir;
  qor_testkit::TestDrive drive(dir.path() / "TESTDRIVE", qor_testkit::DriveFs::ext4);
  if (!drive.mounted()) GTEST_SKIP() << drive.why_not();
  // The lister compares paths exactly, so a link in the temporary folder's path has to be resolved
  // first.
  const auto point = std::filesystem::canonical(drive.point());
  const auto [usb, second] = system_listers_with_usb({point});

  // Returns an iterator into its argument, so each list is kept in a named variable while the
  // result is used.
  const auto at_point = [&](const std::vector<MountInfo>& all) {
    return std::ranges::find(all, point, &MountInfo::path);
  };
  const auto listed = usb();
  const auto it = at_point(listed);
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->label, "vol");
  EXPECT_EQ(it->file_system, "ext4");
  EXPECT_FALSE(it->internal);
  EXPECT_FALSE(it->system);
  EXPECT_GT(it->total_bytes, it->free_bytes);
  EXPECT_GT(it->free_bytes, 0u);
  const auto seconds = second();
  EXPECT_EQ(at_point(seconds), seconds.end());

  ASSERT_TRUE(drive.pull_out());
  // The same lister is called again and has to notice the change, which shows that it searches
  // anew each time.
  const auto after = usb();
  EXPECT_EQ(at_point(after), after.end());
}

}  // namespace
