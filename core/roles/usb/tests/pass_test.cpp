/*
 * Runs mirror passes against throwaway drive images and checks the report, the files on the drive
 * and the saved index. Each test mounts a drive, which also writes the mirror's JSON file and
 * opens the mirror, then writes photos into a library folder on the host. A pass relists that
 * folder into a photo source and hands it to the mirror with the options. Tests reach into the
 * middle of a pass through the progress and read-back hooks, the stop flag and a clock that moves
 * by hand. Where they can, they check the result with outside tools such as b3sum, diff and fsck,
 * after the drive is released when the tool reads the image itself.
 */
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_family.hpp"
#include "drive_test_util.hpp"
#include "qor/files/hash.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/library/incoming/transfer_id.hpp"
#include "qor/roles/usb/library_source.hpp"
#include "qor/roles/usb/lock.hpp"
#include "qor/roles/usb/mirror.hpp"
#include "qor/testkit/log_capture.hpp"

namespace pass_test {

namespace {

using namespace qor_roles::usb;
using namespace usb_test;
using qor_testkit::DriveFs;
using qor_testkit::run_command;

constexpr std::uint64_t kMiB = 1 << 20;

// The same length and seed give the same bytes on each run, as the generator's sequence is fixed
// by the C++ standard. Tests use this to make duplicates: two files of 1 MiB with seed 3 are one
// content.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A file that cannot be hashed records a test failure but does not stop the caller, which goes on
// with a default hash.
Hash32 hash_of(const fs::path& file) {
  auto h = qor_files::hash_file(file);
  EXPECT_TRUE(h) << file;
  return h ? h->hash : Hash32{};
}

// The library as a folder of real files: each file one photo.
class FolderSource final : public PhotoSource {
 public:
  explicit FolderSource(fs::path root) : root_(std::move(root)) {}

  // Lists the folder again.
  void rescan() {
    // Changes a test made to the list by hand are lost here. A test that needs an altered list
    // must therefore call run_pass itself after a rescan, not pass().
    list.clear();
    std::vector<fs::path> files;
    // A library folder that does not exist yet gives an empty list, which is what the empty
    // library case relies on.
    if (fs::exists(root_))
      for (const auto& e : fs::recursive_directory_iterator(root_))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no set order. Sorting by path fixes which photo comes first in the
    // list, so list.at(0) means the same file on each run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      // Files with equal content each get an item, so one hash can be listed under several paths.
      ReplicaItem item;
      // A huge sparse file is never read by a pass that skips it.
      item.hash = fs::file_size(f) > (1ull << 30) ? Hash32{} : hash_of(f);
      item.size = fs::file_size(f);
      item.rel_path = fs::relative(f, root_).generic_string();
      // The same time for each photo, in milliseconds. The copy test expects it on the drive as
      // 1'600'000'000 seconds.
      item.mtime_ms = 1'600'000'000'000;
      list.push_back(item);
    }
  }

  std::expected<std::vector<ReplicaItem>, MirrorError> items() const override { return list; }
  // Finds the first listed path with this hash whose file still exists. With two equal photos,
  // deleting one makes the search go on to the other. No match is an empty optional, not an error.
  std::expected<std::optional<fs::path>, MirrorError> file(const Hash32& hash) const override {
    for (const auto& item : list)
      if (item.hash == hash) {
        const fs::path p = root_ / item.rel_path;
        if (fs::exists(p)) return p;
      }
    return std::nullopt;
  }

  // Public so that a test can make the list disagree with the folder, for example by giving a 5
  // byte file a size of 50.
  std::vector<ReplicaItem> list;

 private:
  fs::path root_;
};

// A volume that always has room: for drives whose statvfs says nothing
// (fusefat) or tests of the real ENOSPC.
class RoomySpace final : public qor_library::diskguard::SpaceSource {
 public:
  std::string debug() const override { return "RoomySpace"; }
  std::expected<qor_library::diskguard::Space, std::error_code> space(
      const fs::path&) const override {
    // 1 TiB and 512 GiB, far beyond the drives of some tens of MiB used here, so a full drive
    // shows up as a failed write and not as an early refusal.
    return qor_library::diskguard::Space{1ull << 40, 1ull << 39};
  }
};

// Counts the entries it is offered before refusing them, so a test can tell a refused append from
// one that was not tried.
class RefusingSink final : public RecordSink {
 public:
  std::expected<void, qor_record::record::AppendError> append(
      std::span<const qor_record::body::Item> entries) override {
    seen += entries.size();
    return std::unexpected(qor_record::record::AppendError::clock_skewed());
  }
  std::size_t seen = 0;
};

qor_record::ids::DriveId drive_id() {
  qor_record::ids::DriveId id;
  id.bytes.fill(7);
  return id;
}
// Devices differ only in the fill byte: 1 created the mirror, 2 runs the passes and 3 holds the
// lock in the test of a busy drive.
qor_record::ids::DeviceId device_id(std::uint8_t n) {
  qor_record::ids::DeviceId id;
  id.bytes.fill(n);
  return id;
}

struct PassFixture : ::testing::Test {
  // The word written as the mirror's file system can differ from the real one. An ext4 drive given
  // the word fat32 gets the FAT32 limits without a FAT driver. An empty word means the real name.
  void mount(DriveFs kind, unsigned mib = 64, std::string fs_word = "") {
    drive = std::make_unique<qor_testkit::TestDrive>(dir.path(), kind, mib);
    if (!drive->mounted()) GTEST_SKIP() << drive->why_not();
    make_mirror(fs_word.empty() ? qor_testkit::drive_fs_name(kind) : fs_word);
  }
  // The order matters: the guard and space settings go into env before the mirror is opened with
  // it, and the layout's folders must exist before the JSON file is written into them.
  void make_mirror(std::string fs_word) {
    env->disk_guard = {0.0, 0.0, 0.0};
    env->free_space = std::make_shared<RoomySpace>();
    const DriveLayout layout(root());
    ASSERT_TRUE(layout.ensure(env->fs));
    MirrorJson m;
    m.family = "F1";
    m.genesis = "G1";
    m.drive = drive_id().text();
    m.name = "Stick";
    m.created_ms = 1;
    m.created_by = device_id(1).text();
    m.fs = std::move(fs_word);
    ASSERT_TRUE(env->fs.write_json(layout.mirror_json, m));
    reopen();
  }
  // The state folder lies in the host's temporary folder, not on the drive, so it stays reachable
  // while the drive is pulled out.
  void reopen() {
    auto m = UsbMirror::open(env, root(), dir.path() / "state");
    ASSERT_TRUE(m) << m.error().message();
    mirror = std::make_unique<UsbMirror>(std::move(*m));
  }
  // Goes through the drive pointer, so it can be called only once a drive has been set.
  fs::path root() const { return drive->point() / "Family Photos"; }
  fs::path lib() const { return dir.path() / "lib"; }
  void photo(std::string_view rel, std::string_view bytes) { put(lib() / std::string(rel), bytes); }

  // Relists the library, then runs. An error from run_pass counts as a test failure and gives an
  // empty report, so tests that expect an error call run_pass directly.
  PassReport pass(const PassOptions& o) {
    source.rescan();
    auto r = mirror->run_pass(source, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PassReport{};
  }
  PassReport pass() { return pass(options); }

  // Members are destroyed in reverse order: the mirror first, then the drive, and last this
  // folder, which holds the drive's image file.
  qor_testkit::TempDir dir{"qor-usb-pass"};
  std::unique_ptr<qor_testkit::TestDrive> drive;
  // Time stands still unless a test advances it. It is declared before env because env and its
  // file system layer are built from it.
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared(1'750'000'000'000);
  std::shared_ptr<env::Env> env =
      std::make_shared<env::Env>(env::Env{.fs = qor_files::SafeFs::make(clock), .clock = clock});
  std::unique_ptr<UsbMirror> mirror;
  FolderSource source{dir.path() / "lib"};
  // Tests copy these options before adding hooks, so that a hook meant for one pass does not run
  // in the next.
  PassOptions options{device_id(2)};
};

// The cases run in order on one mounted mirror, so each one that changes the options or the
// library undoes that in its check.
TEST_F(PassFixture, OutcomesOfPassesThatCopyNothing) {
  mount(DriveFs::ext4);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    PassOutcome outcome;
    std::function<void(const PassReport&)> check;
  };
  const std::vector<Case> cases = {
      {"empty library and Mirror", [] {}, PassOutcome::complete,
       [&](const PassReport& r) {
         // Adding the counters lets one comparison show that all six are zero.
         EXPECT_EQ(r.files + r.bytes + r.copied + r.skipped + r.missing + r.failed, 0u);
         auto m = read_mirror_json(mirror->layout());
         ASSERT_TRUE(m && *m && (*m)->last_pass);
         EXPECT_EQ((*m)->last_pass->files, 0u);
         EXPECT_EQ((*m)->last_pass->bytes, 0u);
         EXPECT_EQ((*m)->last_pass->by, device_id(2).text());
       }},
      {"home paused", [&] { options.home_paused = true; }, PassOutcome::home_paused,
       [&](const PassReport&) { options.home_paused = false; }},
      {"stop flag set first",
       [&] {
         // The first case ran a full pass, so the index file is removed here. Its absence
         // afterwards then shows that the cancelled pass wrote none.
         fs::remove(mirror->index_file());
         photo("Mum/a.jpg", "aaa");
         options.stop->store(true);
       },
       PassOutcome::cancelled,
       [&](const PassReport& r) {
         EXPECT_EQ(r.files + r.bytes + r.copied, 0u);
         EXPECT_FALSE(fs::exists(mirror->index_file()));
         EXPECT_FALSE(fs::exists(root() / "Mum"));
         options.stop->store(false);
         fs::remove_all(lib());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const PassReport r = pass();
    EXPECT_EQ(outcome_name(r.outcome), outcome_name(c.outcome));
    c.check(r);
  }

  // Beside a held lock.
  {
    // The lock stays held by another device until the end of this block, so both calls below run
    // into it. They report it as an error, not as a pass outcome.
    auto held = DriveLock::acquire(mirror->layout().lock, env->fs, *clock, device_id(3));
    ASSERT_TRUE(held);
    source.rescan();
    auto r = mirror->run_pass(source, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "already_copying");
    const Hash32 none{};
    auto restored = mirror->restore(device_id(2), std::span(&none, 1));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().code(), "already_copying");
  }
}

TEST_F(PassFixture, NotPluggedInTakesNoLock) {
  mount(DriveFs::ext4);
  // The drive stays mounted; only the mirror's JSON file goes. That is enough for the pass to
  // report the drive as not plugged in, and no earlier pass has run that could have left a lock
  // file.
  fs::remove(mirror->layout().mirror_json);
  const PassReport r = pass();
  EXPECT_EQ(outcome_name(r.outcome), "not_plugged_in");
  EXPECT_FALSE(fs::exists(mirror->layout().lock));
}

TEST_F(PassFixture, CopiesTheLibraryAndASecondPassChangesNothing) {
  mount(DriveFs::ext4);
  photo("Mum/2024/a.jpg", random_bytes(3 * kMiB + 5, 1));
  photo("Mum/2024/b.jpg", random_bytes(100, 2));
  photo("Dad/c.jpg", random_bytes(kMiB, 3));
  // Same length and seed as c.jpg, so the four files hold three contents. The pass copies each
  // content once, hence 3 copied, and the second name does not count as missing.
  photo("Dad/same.jpg", random_bytes(kMiB, 3));
  const PassReport r = pass();
  EXPECT_EQ(outcome_name(r.outcome), "complete");
  EXPECT_EQ(r.copied, 3u);
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.missing, 0u);
  for (const char* rel : {"Mum/2024/a.jpg", "Mum/2024/b.jpg"}) {
    // An outside tool hashes the file on the drive. The 32 byte hash prints as 64 hex digits, and
    // substr cuts off the newline after them.
    const auto out = run_command("b3sum --no-names " + q(root() / rel));
    EXPECT_EQ(out.out.substr(0, 64), hash_of(lib() / rel).text()) << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root() / "Dad/c.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);

  const PassReport again = pass();
  EXPECT_EQ(outcome_name(again.outcome), "complete");
  EXPECT_EQ(again.copied, 0u);
  EXPECT_EQ(again.unchanged, 3u);

  // Moved in the library: moved on the drive, emptied folders go.
  fs::create_directories(lib() / "Kids");
  fs::rename(lib() / "Mum/2024/a.jpg", lib() / "Kids/a.jpg");
  fs::rename(lib() / "Mum/2024/b.jpg", lib() / "Kids/b.jpg");
  // The content is still in the library as Dad/c.jpg, so losing this second name leaves the drive
  // nothing to do.
  fs::remove(lib() / "Dad/same.jpg");
  // The renames left empty folders behind. They must go, as diff -r reports a folder found on one
  // side only, even an empty one.
  fs::remove_all(lib() / "Mum");
  const PassReport moved = pass();
  EXPECT_EQ(outcome_name(moved.outcome), "complete");
  EXPECT_EQ(moved.moved, 2u);
  EXPECT_FALSE(fs::exists(root() / "Mum"));
  // With the duplicate gone, both sides should hold the same tree, apart from the mirror's own
  // .qor folder.
  const auto diff = run_command("diff -r --exclude=.qor " + q(lib()) + " " + q(root()));
  EXPECT_EQ(diff.status, 0) << diff.out;
}

TEST_F(PassFixture, SkipsWhatTheFileSystemCannotHoldAndCountsShortFilesFailed) {
  mount(DriveFs::ext4, 64, "fat32");
  // A sparse photo of 4 GiB: never read, as the plan skips it.
  {
    const fs::path big = lib() / "Mum/big.mov";
    fs::create_directories(big.parent_path());
    { std::ofstream(big.string()) << ""; }
    // 4'294'967'296 bytes is 2^32, one more than the largest file FAT32 can hold, 4'294'967'295
    // bytes.
    fs::resize_file(big, 4'294'967'296ull);
  }
  photo("Mum/small.jpg", "small");
  const PassReport r = pass();
  // A photo the file system cannot hold counts as skipped and not as missing, and the pass may
  // still end complete.
  EXPECT_EQ(outcome_name(r.outcome), "complete");
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.too_large, 1u);
  EXPECT_EQ(r.missing, 0u);
  fs::remove(lib() / "Mum/big.mov");
  // Kept to show that the incomplete pass below does not replace the record of the last complete
  // one.
  auto before = read_mirror_json(mirror->layout());
  ASSERT_TRUE(before && *before);

  // A library file shorter than the size the library lists.
  photo("Mum/short.jpg", "short");
  // The size is altered after the relisting and run_pass is called directly, since pass() would
  // list the folder again and put the true 5 bytes back over the 50.
  source.rescan();
  for (auto& item : source.list)
    if (item.rel_path == "Mum/short.jpg") item.size = 50;
  // Together with the trash folder dated 2025-01-01 this gives the drive trash well over 40 days
  // old. An incomplete pass must still leave it in place.
  clock->advance(std::chrono::hours(24 * 40));
  put(mirror->layout().trash / "2025-01-01/x.jpg", "old");
  auto r2 = mirror->run_pass(source, options);
  ASSERT_TRUE(r2);
  EXPECT_EQ(outcome_name(r2->outcome), "incomplete");
  EXPECT_EQ(r2->failed, 1u);
  auto after = read_mirror_json(mirror->layout());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->last_pass, (*before)->last_pass);
  EXPECT_TRUE(fs::exists(mirror->layout().trash / "2025-01-01/x.jpg"));
}

TEST_F(PassFixture, AGuardTripChangesNothingUntilResolved) {
  mount(DriveFs::ext4);
  for (int i = 0; i < 25; ++i)
    photo("Old/" + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
  ASSERT_EQ(outcome_name(pass().outcome), "complete");
  // Renaming the one folder changes the place of all 25 photos, which is what the guard reports as
  // 25 changed files.
  fs::rename(lib() / "Old", lib() / "New");
  const PassReport r = pass();
  EXPECT_EQ(outcome_name(r.outcome), "paused_by_guard");
  ASSERT_TRUE(r.trip);
  EXPECT_EQ(r.trip->changed_files, 25u);
  EXPECT_TRUE(fs::exists(root() / "Old/0.jpg"));
  EXPECT_FALSE(fs::exists(root() / "New"));
  // Running again is not a way past the guard: with nothing resolved, the second pass stops in the
  // same way.
  EXPECT_EQ(outcome_name(pass().outcome), "paused_by_guard");
}

TEST_F(PassFixture, PulledOutMidCopyIsInterruptedAndTheNextPassResumes) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", random_bytes(kMiB, 4));
  photo("b/2.jpg", random_bytes(5 * kMiB, 5));
  auto o = options;
  o.progress = std::make_shared<ProgressFn>([&](const Progress& p) {
    // Progress counts bytes over the whole pass, so 4 MiB means all of the first photo and 3 MiB
    // of the second. The check for a mounted drive keeps a later report from pulling it out twice.
    if (p.bytes_done >= 4 * kMiB && drive->mounted()) {
      ASSERT_TRUE(drive->pull_out());
    }
  });
  const PassReport r = pass(o);
  EXPECT_EQ(outcome_name(r.outcome), "interrupted");
  EXPECT_EQ(r.copied + r.failed, r.copied);  // nothing counted as failed
  // With the drive gone, the mount point is a plain host folder. It must stay empty, or the pass
  // went on writing to the host's disk.
  EXPECT_TRUE(fs::is_empty(drive->point()));
  const DriveIndex saved = mirror->saved_index();
  // The index is read while the drive is out. It must name exactly the files that were placed,
  // which the loop below confirms once the drive is back.
  EXPECT_EQ(saved.size(), r.copied);

  ASSERT_TRUE(drive->plug_in());
  for (const auto& [rel, file] : saved.files()) EXPECT_TRUE(fs::exists(root() / rel)) << rel;
  std::uint64_t bytes = 0;
  auto o2 = options;
  // Each report overwrites the value, so it ends as the total of the last one.
  o2.progress = std::make_shared<ProgressFn>([&](const Progress& p) { bytes = p.bytes_done; });
  const PassReport next = pass(o2);
  EXPECT_EQ(outcome_name(next.outcome), "complete");
  // The first photo is already in place and 3 MiB of the second were kept from the interrupted
  // pass, so 5 - 3 = 2 MiB are left to copy.
  EXPECT_EQ(bytes, 2 * kMiB);
  EXPECT_EQ(next.files, 2u);
}

TEST_F(PassFixture, AFullDriveEndsThePassWithNothingHalfPlaced) {
  mount(DriveFs::ext4, 32);
  // 40 MiB cannot fit on a 32 MiB drive, but the space source claims plenty, so the copy starts
  // and meets the real write error.
  photo("a/big.jpg", random_bytes(40 * kMiB, 6));
  const PassReport r = pass();
  EXPECT_EQ(outcome_name(r.outcome), "drive_full");
  EXPECT_FALSE(fs::exists(root() / "a"));
  // The image must be released before e2fsck reads it, or the check would see a file system still
  // in use. The -f flag forces a full check and -n changes nothing.
  ASSERT_TRUE(drive->pull_out());
  ASSERT_TRUE(drive->wait_released());
  const auto check = run_command("e2fsck -fn " + q(dir.path() / "drive.img") + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
}

// The physical offset of a file's first byte on its device.
std::optional<std::uint64_t> first_extent(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The request header ends in an array of extents without a length of its own, so the buffer adds
  // room for one. The alignment makes the cast below valid.
  alignas(fiemap) char buf[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buf);
  // The range covers the whole file. The sync flag makes the kernel write the file out first, as
  // data still waiting in memory may have no place on the device yet.
  map->fm_length = ~0ull;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  // An empty file has no extents, so it gives nullopt just as a failed call does.
  if (rc != 0 || map->fm_mapped_extents == 0) return std::nullopt;
  return map->fm_extents[0].fe_physical;
}

void flip_byte(const fs::path& file, std::uint64_t at) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(at)), 1);
  // XOR with a value other than zero changes the byte whatever it held before.
  c = static_cast<char>(c ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

TEST_F(PassFixture, ACopyThatDoesNotReadBackIsNotPlaced) {
  mount(DriveFs::ext4);
  auto& log = qor_testkit::LogCapture::get("qor_roles::usb");
  // Clears lines logged earlier, so the count of one below belongs to this pass alone.
  log.clear();
  photo("a/1.jpg", random_bytes(kMiB, 7));
  bool flipped = false;
  // Called with the staged copy before it is read back. The hook stays set for the second pass, so
  // the flag limits the damage to the first copy and lets the second succeed.
  env->before_read_back = [&](const fs::path& staged) {
    if (flipped) return;
    const auto at = first_extent(staged);
    ASSERT_TRUE(at);
    // The file system starts at byte 0 of the image, so an offset on the device is also an offset
    // in drive.img. The byte is changed beneath the mounted file system, in the way a bad drive
    // would do it.
    flip_byte(dir.path() / "drive.img", *at + 10);
    flipped = true;
  };
  const PassReport r = pass();
  EXPECT_EQ(outcome_name(r.outcome), "incomplete");
  EXPECT_EQ(
      log.with_message("usb mirror: a copy did not check out when read back from the drive").size(),
      1u);
  EXPECT_FALSE(fs::exists(root() / "a/1.jpg"));
  EXPECT_TRUE(fs::is_empty(mirror->layout().incoming / device_id(2).text()) ||
              !fs::exists(mirror->layout().incoming / device_id(2).text()));

  const PassReport next = pass();
  EXPECT_EQ(outcome_name(next.outcome), "complete");
  const auto out = run_command("b3sum --no-names " + q(root() / "a/1.jpg"));
  EXPECT_EQ(out.out.substr(0, 64), hash_of(lib() / "a/1.jpg").text());
}

TEST_F(PassFixture, ADamagedLeftOverPartIsRedoneFromTheStart) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", random_bytes(3 * kMiB, 8));
  auto o = options;
  o.progress = std::make_shared<ProgressFn>([&](const Progress& p) {
    // Stops the pass after the first of 3 MiB. The part file left in staging is then 1 MiB long,
    // as checked below.
    if (p.bytes_done >= kMiB) o.stop->store(true);
  });
  ASSERT_EQ(outcome_name(pass(o).outcome), "cancelled");
  // The flag is reached through a pointer that the copied options hold too, so it is cleared
  // before the next pass.
  o.stop->store(false);
  fs::path part;
  for (const auto& e : fs::recursive_directory_iterator(mirror->layout().incoming))
    if (e.path().extension() == ".part") part = e.path();
  ASSERT_FALSE(part.empty());
  ASSERT_EQ(fs::file_size(part), kMiB);
  flip_byte(part, 100);

  std::uint64_t bytes = 0;
  auto o2 = options;
  o2.progress = std::make_shared<ProgressFn>([&](const Progress& p) { bytes = p.bytes_done; });
  const PassReport r = pass(o2);
  EXPECT_EQ(outcome_name(r.outcome), "complete");
  EXPECT_EQ(r.copied, 1u);
  // All 3 MiB are copied again. Had the damaged part been trusted, only the remaining 2 MiB would
  // be counted.
  EXPECT_EQ(bytes, 3 * kMiB);
  EXPECT_EQ(hash_of(root() / "a/1.jpg"), hash_of(lib() / "a/1.jpg"));
}

// Calls the single steps with an index built by hand, so that the plan can disagree with what the
// drive holds. A pass would plan from a fresher view and seldom get there.
TEST_F(PassFixture, StepsOnAStaleViewDoNothing) {
  mount(DriveFs::ext4);
  put(root() / "x/one.jpg", "one");
  put(root() / "x/two.jpg", "two");
  DriveIndex index;
  index.insert("x/one.jpg", DriveFile{hash_of(root() / "x/one.jpg"), 3, 0});
  index.insert("x/two.jpg", DriveFile{hash_of(root() / "x/two.jpg"), 3, 0});
  // The hash of two.jpg, used below as the expected content of one.jpg. The move and the trash
  // step both see the mismatch, leave the file alone and still return success.
  const Hash32 other = hash_of(root() / "x/two.jpg");

  // The move's source holds another content now.
  ASSERT_TRUE(mirror->apply_move(index, MoveOp{"x/one.jpg", "y/one.jpg", std::nullopt, other}));
  EXPECT_TRUE(fs::exists(root() / "x/one.jpg"));
  ASSERT_TRUE(mirror->apply_trash(index, TrashOp{"x/one.jpg", other, false}));
  EXPECT_TRUE(fs::exists(root() / "x/one.jpg"));

  // A file to replace whose content changed stays; the copy takes a
  // numbered name beside it.
  photo("x/two.jpg", "new two");
  source.rescan();
  const qor_library::incoming::Incoming incoming(mirror->layout().incoming, env->fs.own_changes());
  const qor_library::diskguard::DiskGuard disk(root(), env->disk_guard, env->free_space, clock);
  Progress progress;
  const UsbMirror::CopyContext ctx{source, incoming, disk, options, progress, std::nullopt};
  const Hash32 planned = hash_of(lib() / "x/two.jpg");  // not what the drive file holds
  // The op expects to replace a file holding "new two", but the drive's file holds "two".
  // Replacing it would lose content the plan did not know about.
  CopyOp op{source.list.at(0), "x/two.jpg", DrivePathHash{"x/two.jpg", planned}};
  auto r = mirror->copy_one(ctx, index, op);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, CopyResult::copied);
  EXPECT_EQ(qor_testkit::read_file(root() / "x/two.jpg"), "two");
  EXPECT_EQ(qor_testkit::read_file(root() / "x/two (2).jpg"), "new two");
  EXPECT_TRUE(index.get("x/two (2).jpg"));
  // Neither version was put in the trash: the old file was left where it was, not set aside.
  EXPECT_EQ(trash::DriveTrash(mirror->layout(), *env).count(), 0u);

  // The last file moved out of a folder takes its emptied folders along.
  put(root() / "p/q/r.jpg", "r");
  index.insert("p/q/r.jpg", DriveFile{hash_of(root() / "p/q/r.jpg"), 1, 0});
  ASSERT_TRUE(mirror->apply_move(
      index, MoveOp{"p/q/r.jpg", "s/r.jpg", std::nullopt, hash_of(root() / "p/q/r.jpg")}));
  EXPECT_TRUE(fs::exists(root() / "s/r.jpg"));
  EXPECT_FALSE(fs::exists(root() / "p"));
  // The index has to follow the file: the new path is added and the old one dropped, or later
  // steps would look for a file that has gone.
  EXPECT_TRUE(index.get("s/r.jpg"));
  EXPECT_FALSE(index.get("p/q/r.jpg"));
}

// ext4 itself can hold both names, so the number comes from the mirror, which treats names that
// differ only in case as a clash.
TEST_F(PassFixture, CaseOnlyClashTakesANumberedName) {
  mount(DriveFs::ext4);
  photo("a/IMG.jpg", "upper");
  photo("a/img.jpg", "lower");
  const PassReport r = pass();
  EXPECT_EQ(r.copied, 2u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "a")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // Either photo may get the number. Upper case sorts first, so the pair is "IMG (2).jpg" with
  // "img.jpg", or "IMG.jpg" with "img (2).jpg".
  EXPECT_TRUE(names[0] == "IMG (2).jpg" || names[1] == "img (2).jpg")
      << names[0] << " " << names[1];
}

TEST_F(PassFixture, RecordLogsAreCopiedWhenTheDriveHoldsLess) {
  mount(DriveFs::ext4);
  const fs::path logs = dir.path() / "logs";
  put(logs / "d1/log.bin", std::string(10'000, 'a'));
  // Same size as the host's log but other bytes. It must survive the first sync, as only a drive
  // log shorter than the host's is replaced; 12'000 bytes against 10'000 later is such a case.
  put(mirror->layout().log / "d1/log.bin", std::string(10'000, 'b'));
  put(logs / "top.bin", "top");
  fs::create_directories(dir.path() / "secret");
  put(dir.path() / "secret/key", "secret");
  fs::create_directory_symlink(dir.path() / "secret", logs / "linked");
  fs::create_symlink(dir.path() / "secret/key", logs / "key.bin");
  // Opening a pipe for reading waits for a writer, so a sync that did not pass over it would hang
  // here.
  ASSERT_EQ(::mkfifo((logs / "fifo").c_str(), 0600), 0);

  ASSERT_TRUE(mirror->sync_logs(logs));
  EXPECT_EQ(qor_testkit::read_file(mirror->layout().log / "d1/log.bin"), std::string(10'000, 'b'));
  EXPECT_EQ(qor_testkit::read_file(mirror->layout().log / "top.bin"), "top");
  EXPECT_FALSE(fs::exists(mirror->layout().log / "linked"));
  EXPECT_FALSE(fs::exists(mirror->layout().log / "key.bin"));
  EXPECT_FALSE(fs::exists(mirror->layout().log / "fifo"));

  put(logs / "d1/log.bin", std::string(12'000, 'c'));
  ASSERT_TRUE(mirror->sync_logs(logs));
  EXPECT_EQ(qor_testkit::read_file(mirror->layout().log / "d1/log.bin"), std::string(12'000, 'c'));
  // A log folder that does not exist counts as nothing to copy, not as an error.
  EXPECT_TRUE(mirror->sync_logs(dir.path() / "no such folder"));
}

TEST_F(PassFixture, ARefusedStatusEntryLeavesTheReportComplete) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", "one");
  auto sink = std::make_shared<RefusingSink>();
  auto o = options;
  o.record_sink = sink;
  const PassReport r = pass(o);
  EXPECT_EQ(outcome_name(r.outcome), "complete");
  // One status entry was offered and refused. The refusal becomes a single warning, while the
  // outcome and the last pass on the drive stand as usual.
  EXPECT_EQ(sink->seen, 1u);
  ASSERT_EQ(r.warnings.size(), 1u);
  auto m = read_mirror_json(mirror->layout());
  ASSERT_TRUE(m && *m && (*m)->last_pass);
  EXPECT_EQ((*m)->last_pass->files, 1u);
}

struct FuseCase {
  DriveFs kind;
};

TEST_F(PassFixture, OnFuseDrivesOutsideToolsAgree) {
  for (const DriveFs kind : {DriveFs::exfat, DriveFs::fat32}) {
    SCOPED_TRACE(qor_testkit::drive_fs_name(kind));
    qor_testkit::TempDir sub("qor-usb-fuse");
    auto d = std::make_unique<qor_testkit::TestDrive>(sub.path(), kind);
    if (!d->mounted()) GTEST_SKIP() << d->why_not();
    drive = std::move(d);
    make_mirror(qor_testkit::drive_fs_name(kind));
    fs::remove_all(lib());
    photo("Mum/a.jpg", random_bytes(2 * kMiB + 3, 9));
    // Differs from a.jpg only in case, which these file systems treat as the same name. One of the
    // two must get a number or it would overwrite the other.
    photo("Mum/A.JPG", random_bytes(1000, 10));
    const PassReport r = pass();
    EXPECT_EQ(outcome_name(r.outcome), "complete");
    EXPECT_EQ(r.copied, 2u);
    EXPECT_TRUE(fs::exists(root() / "Mum/A (2).JPG") || fs::exists(root() / "Mum/a (2).jpg"));

    // The next pass finds everything in place and opens no photo.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A watch on the folder also reports opens of the files directly in it, so one watch covers
    // both photos.
    ASSERT_GE(::inotify_add_watch(watch, (root() / "Mum").c_str(), IN_OPEN), 0);
    const PassReport again = pass();
    EXPECT_EQ(outcome_name(again.outcome), "complete");
    EXPECT_EQ(again.copied, 0u);
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      // The folder itself is listed; no file in it may be opened.
      EXPECT_TRUE(e->mask & IN_ISDIR) << "opened: " << (e->len ? e->name : "");
      // Events vary in length: a fixed header, then len bytes of name, which is 0 when the event
      // is for the folder itself.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    ::close(watch);

    const Hash32 wanted = hash_of(lib() / "Mum/a.jpg");
    // Which of the two names got the number is not fixed, so the path on the drive is looked up by
    // hash.
    const auto on_drive = mirror->saved_index().path_of_hash(wanted);
    ASSERT_TRUE(on_drive);
    const fs::path image = sub.path() / "drive.img";
    ASSERT_TRUE(drive->pull_out());
    ASSERT_TRUE(drive->wait_released());
    if (kind == DriveFs::fat32) {
      // Reads the photo straight out of the image, without the mounted driver, so an error shared
      // by writing and reading through the mount would show.
      const auto out = run_command("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + q(image) + " " +
                                   q("::/Family Photos/" + *on_drive) + " - | b3sum --no-names");
      EXPECT_EQ(out.out.substr(0, 64), wanted.text());
      // fusefat loses the clusters of a file cut to 0 bytes and written
      // again while open, which the drive lock does on each pass (the
      // kernel's drivers do not): fsck may name the lock file, nothing else.
      const auto check = run_command("fsck.vfat -n " + q(image) + " 2>&1");
      std::istringstream lines(check.out);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("/Family Photos")) {
          EXPECT_EQ(line, "/Family Photos/.qor/lock");
        }
      // The first and the last match are at the same place only if the text occurs at most once.
      // With no match, both calls return npos and the check passes too.
      EXPECT_EQ(check.out.find("Contains a free cluster"),
                check.out.rfind("Contains a free cluster"))
          << check.out;
    } else {
      EXPECT_EQ(run_command("fsck.exfat -n " + q(image) + " >/dev/null 2>&1").status, 0);
    }
    // The drive must go before sub, whose folder holds its image and is removed at the end of this
    // round.
    drive.reset();
  }
}

}  // namespace

namespace {

TEST_F(PassFixture, AnExfatDrivePulledOutMidCopyStaysConsistent) {
  mount(DriveFs::exfat);
  photo("a/1.jpg", random_bytes(3 * kMiB, 11));
  auto o = options;
  o.progress = std::make_shared<ProgressFn>([&](const Progress& p) {
    // Pulls the drive out with 2 of the 3 MiB copied, so the file system is cut off while a file
    // is still growing.
    if (p.bytes_done >= 2 * kMiB && drive->mounted()) {
      ASSERT_TRUE(drive->pull_out());
    }
  });
  const PassReport r = pass(o);
  EXPECT_EQ(outcome_name(r.outcome), "interrupted");
  EXPECT_TRUE(fs::is_empty(drive->point()));
  ASSERT_TRUE(drive->wait_released());
  const auto check = run_command("fsck.exfat -n " + q(dir.path() / "drive.img") + " 2>&1");
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace

namespace {

TEST_F(PassFixture, ALibraryFileCutShortWhileCopiedFailsAndLeavesNoPart) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", random_bytes(3 * kMiB, 12));
  auto o = options;
  o.progress = std::make_shared<ProgressFn>([&](const Progress& p) {
    // The size check makes the cut happen once. The new length of 1 MiB and 10 bytes lies past
    // what was already copied, so the copy runs into the early end while reading on.
    if (p.bytes_done >= kMiB && fs::file_size(lib() / "a/1.jpg") == 3 * kMiB)
      fs::resize_file(lib() / "a/1.jpg", kMiB + 10);
  });
  const PassReport r = pass(o);
  EXPECT_EQ(outcome_name(r.outcome), "incomplete");
  EXPECT_EQ(r.failed, 1u);
  EXPECT_FALSE(fs::exists(root() / "a"));
  // Empty folders may stay in staging, but no file may. Unlike a part left by a pulled drive, this
  // one has no use for a later pass.
  for (const auto& e : fs::recursive_directory_iterator(mirror->layout().incoming))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(PassFixture, TheIndexIsSavedOnceAMinuteOfCopiesHasPassed) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", "one");
  photo("a/2.jpg", "two");
  photo("a/3.jpg", "three");
  std::vector<std::size_t> saved_sizes;
  auto o = options;
  std::uint64_t seen = 0;
  o.progress = std::make_shared<ProgressFn>([&](const Progress& p) {
    // Progress is also reported within a copy, so only a change in the number of finished files is
    // looked at.
    if (p.done == seen) return;
    seen = p.done;
    saved_sizes.push_back(mirror->saved_index().size());
    // The clock moves once, after the first copy. That makes one save due; the time stays put
    // afterwards, so none is due after the second copy.
    if (p.done == 1) clock->advance(std::chrono::seconds(61));
  });
  const PassReport r = pass(o);
  EXPECT_EQ(outcome_name(r.outcome), "complete");
  // Seen right after copies 1, 2 and 3: saved once, when the minute after
  // the first copy had passed.
  EXPECT_EQ(saved_sizes, (std::vector<std::size_t>{0, 1, 1}));
  // The end of the pass saves the index whatever the clock says, so the two later copies are not
  // lost.
  EXPECT_EQ(mirror->saved_index().size(), 3u);
}

}  // namespace

namespace {

TEST_F(PassFixture, StagingFollowsNoLinkTheDriveHolds) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", random_bytes(1000, 13));
  source.rescan();
  // The staging name follows from the content hash, so the test can work it out and put a link
  // there before the pass arrives.
  const std::string transfer = qor_library::incoming::content_transfer_id(
      qor_library::incoming::kKindOriginal, source.list.at(0).hash);
  const fs::path outside = dir.path() / "outside.txt";
  put(outside, "not the drive's");
  const fs::path staging = mirror->layout().incoming / device_id(2).text();
  fs::create_directories(staging);
  fs::create_symlink(outside, staging / (transfer + ".part"));

  const PassReport r = pass();
  EXPECT_EQ(outcome_name(r.outcome), "complete");
  // A pass that opened the link for writing would have put the photo's bytes into this file,
  // outside the drive.
  EXPECT_EQ(qor_testkit::read_file(outside), "not the drive's");
  EXPECT_EQ(hash_of(root() / "a/1.jpg"), source.list.at(0).hash);

  // The whole staging folder a link elsewhere: the pass refuses to run.
  photo("a/2.jpg", "two");
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(mirror->layout().incoming);
  fs::create_directory_symlink(elsewhere, mirror->layout().incoming);
  source.rescan();
  auto refused = mirror->run_pass(source, options);
  // This refusal is an error from run_pass, not an outcome in a report, and nothing was written
  // through the link.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace

namespace {

TEST_F(PassFixture, CopiesOfAndRestoreUseTheSavedIndex) {
  mount(DriveFs::ext4);
  photo("a/1.jpg", "one");
  photo("a/2.jpg", "two");
  ASSERT_EQ(outcome_name(pass().outcome), "complete");
  const Hash32 one = hash_of(lib() / "a/1.jpg"), two = hash_of(lib() / "a/2.jpg");
  fs::remove(root() / "a/2.jpg");  // deleted by hand; the index still names it
  const std::vector<Hash32> both{one, two};
  // Both hashes are in the saved index, but only files that still exist are returned, so the
  // answer is one copy and not two.
  const auto copies = mirror->copies_of(both);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], (DriveCopy{root() / "a/1.jpg", "a/1.jpg", one}));
  EXPECT_EQ(mirror->file_for(one), root() / "a/1.jpg");
  EXPECT_FALSE(mirror->file_for(two));

  // Removed from the library and named by the caller: into the trash, and
  // back again by restore, which records it in the saved index.
  fs::remove(lib() / "a/1.jpg");
  auto o = options;
  // Only a hash named here is to go to the trash. It names the photo just removed from the
  // library.
  o.trash_hashes = {one};
  const PassReport r = pass(o);
  EXPECT_EQ(r.trashed, 1u);
  EXPECT_FALSE(fs::exists(root() / "a/1.jpg"));
  EXPECT_FALSE(mirror->file_for(one));
  EXPECT_EQ(r.copied, 1u);  // the one deleted by hand came back
  auto restored = mirror->restore(device_id(2), std::span(&one, 1));
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(restored->restored.size(), 1u);
  EXPECT_EQ(restored->restored[0].path, "a/1.jpg");
  // The file is back at its old path, and the saved index finds it again without another pass.
  EXPECT_EQ(mirror->file_for(one), root() / "a/1.jpg");
}

}  // namespace

namespace {

// The pass over a real, scanned library rather than a folder listing.
TEST_F(PassFixture, CopiesARealLibrary) {
  mount(DriveFs::ext4);
  photo("Sam/2024/a.jpg", random_bytes(2 * kMiB + 3, 11));
  photo("Sam/2024/b.jpg", random_bytes(1000, 12));
  photo("Sam/c.jpg", random_bytes(kMiB, 13));

  qor_library::qordir::QorPaths paths{lib()};
  fs::create_directories(paths.root);
  // The family file is written before the library is opened on the folder.
  ASSERT_TRUE(
      env->fs.write_json(paths.family_json, qor_library::core::bench::bench_family(device_id(2))));
  qor_library::core::LibraryConfig config;
  config.photo_folder = lib();
  config.engine_version = "test";
  config.clock = clock;
  config.host = "test-host";
  config.device = device_id(2);
  config.known = true;
  config.seams.warm_readers = false;
  qor_library::owners::FolderInputs inputs;
  qor_record::ids::PersonId sam;
  sam.bytes.fill(7);
  inputs.persons = {{sam, "Sam", {1, 0, std::vector<std::uint8_t>(32, 0)}}};
  auto opened = qor_library::core::Library::open_with(std::move(config), inputs, false);
  ASSERT_TRUE(opened) << opened.error().debug();
  auto& library = opened->library;
  // The source lists what the library knows, so the scan has to run before the three photos can
  // appear in it.
  ASSERT_TRUE(library.scan(qor_library::scan::Scope::all()));

  const LibrarySource real(library);
  auto items = real.items();
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 3u);
  auto file = real.file(hash_of(lib() / "Sam/c.jpg"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, lib() / "Sam/c.jpg");
  auto none = real.file(Hash32{});
  // The result has two layers: the lookup itself succeeded, and its answer is an empty optional
  // because no photo has this hash.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto r = mirror->run_pass(real, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(outcome_name(r->outcome), "complete");
  EXPECT_EQ(r->copied, 3u);
  // Compares only the Sam folders, which keeps the mirror's own .qor folder out of the comparison.
  const auto diff = run_command("diff -r " + q(lib() / "Sam") + " " + q(root() / "Sam"));
  EXPECT_EQ(diff.status, 0) << diff.out;
}

}  // namespace

}  // namespace pass_test
